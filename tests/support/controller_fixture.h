#pragma once
// A controller on a manual loop with a recording host: ControllerTest in a private home
// directory, HeldController for tests that make their own world.
//
//   TEST_F(ControllerTest, Something) {
//       writeNodes({node("🇩🇪 Германия", "127.0.0.1")});
//       auto& c = start();
//       c.onMessage({{"cmd", "ready"}});
//       EXPECT_EQ(host->eventNames().front(), "servers");
//   }
#include <memory>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/manual_loop.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_service.h"

class ControllerTest : public TempHomeTest {
  protected:
    // The service is a closed loopback port unless a test installs its own, so that what
    // "ready" asks for never leaves the machine.
    InstalledDeployment closedService{ControllerTest::closedDeployment()};
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<Controller> controller;

    // A controller on `loop` with its saved state loaded.
    std::shared_ptr<Controller> create();
    // Creates the controller (as the shell does: then hands it the host) and waits until it
    // has loaded its saved state.
    Controller& start();
    // start(), then "ready", then forgets what "ready" sent once the update check and the
    // latency cycle it starts have ended.
    Controller& startReady();

  public:
    static Deployment closedDeployment();
    // Waits for the update checks that "ready" and the timers started, so that none outlives
    // the test.
    ~ControllerTest() override;
    // One subscription entry: a core configuration with one VLESS outbound to host:port.
    static Json node(const std::string& name, const std::string& host, int port = 443);
    // Stores the server list as the import does.
    static void writeNodes(const std::vector<Json>& nodes);
    // The key the controller will compute for entry `index` of that list.
    static std::string keyOf(const std::vector<Json>& nodes, size_t index);
    static void setPings(Controller& c, const Controller::Pings& pings);
};

// One controller as the shell holds it, for tests that make their own world (namespaces, real
// cores): cleanup runs however the test ends, and a failed test shows the app log. A test's own
// client derives from it and creates the controller as its case needs.
struct HeldController {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<Controller> c;

    ~HeldController();
    Controller& operator*() { return *c; }
    Controller* operator->() { return c.get(); }

    // The start in flight has delivered its outcome.
    void settle();
    std::vector<std::string> toasts() const;
    std::string lastToast() const;

  protected:
    // Creates the controller from what is stored now (then hands it the host; `pageReady`: the
    // page counts as shown from the start) and waits until it has loaded its saved state.
    void create(bool pageReady = false);
    // Every server's latency known, so that no latency cycle is needed.
    void knowAllPings();
};
