#include "support/controller_fixture.h"

#include <gtest/gtest.h>

#include <iostream>

#include "core/xray.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "support/files.h"

HeldController::~HeldController() {
    // The client's own account of what happened, where a failure shows only the outcome.
    if (::testing::Test::HasFailure())
        std::cerr << "--- app log\n" << slurp(Paths::appLog()) << "---\n";
    c->cleanup();
    c->netQ.drain();
    loop->runPending();
    c.reset();
}

void HeldController::settle() {
    c->netQ.drain();
    loop->runPending();
}

std::vector<std::string> HeldController::toasts() const {
    std::vector<std::string> out;
    for (const auto& e : host->events())
        if (e["evt"] == "toast") out.push_back(e["msg"]);
    return out;
}

std::string HeldController::lastToast() const {
    auto e = host->last("toast");
    return e.is_null() ? "" : std::string(e["msg"]);
}

void HeldController::create(bool pageReady) {
    // Later cleanups of this process may have closed the runner.
    Xray::reopenForTesting();
    c = Controller::create(loop, std::make_shared<RecordingOpener>());
    c->ui = host;
    if (pageReady) c->uiReady = true;
    EXPECT_TRUE(loop->runUntil([&] { return !c->restoring; }));
}

void HeldController::knowAllPings() {
    std::lock_guard g(c->pingsLock);
    for (const auto& p : c->profiles) c->pings[p->key()] = 50;
}

std::shared_ptr<Controller> ControllerTest::create() {
    auto c = Controller::create(loop, opener);
    EXPECT_TRUE(loop->runUntil([&] { return !c->restoring; })) << "saved state never loaded";
    return c;
}

Deployment ControllerTest::closedDeployment() {
    Deployment d;
    d.serviceBase = "https://127.0.0.1:9";
    return d;
}

ControllerTest::~ControllerTest() {
    if (controller)
        loop->runUntil([&] { return controller->updateChecks == 0; }, std::chrono::seconds(30));
}

Controller& ControllerTest::start() {
    controller = create();
    controller->ui = host;
    return *controller;
}

Controller& ControllerTest::startReady() {
    start();
    controller->onMessage({{"cmd", "ready"}});
    // The update check and the latency cycle "ready" starts have ended before the test goes on.
    loop->runUntil([&] { return controller->updateChecks == 0 && !controller->pingRunning; },
                   std::chrono::seconds(30));
    host->clear();
    return *controller;
}

Json ControllerTest::node(const std::string& name, const std::string& host, int port) {
    return {{"remarks", name},
            {"outbounds",
             {{{"protocol", "vless"},
               {"tag", "proxy"},
               {"settings", {{"vnext", {{{"address", host}, {"port", port}}}}}},
               {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}}}}};
}

void ControllerTest::writeNodes(const std::vector<Json>& nodes) {
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), J::str(Json(nodes))));
}

std::string ControllerTest::keyOf(const std::vector<Json>& nodes, size_t index) {
    auto list = Sub::parse(J::str(Json(nodes)));
    return index < list.size() ? list[index]->key() : "";
}

void ControllerTest::setPings(Controller& c, const Controller::Pings& pings) {
    std::lock_guard lock(c.pingsLock);
    c.pings = pings;
}
