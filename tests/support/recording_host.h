#pragma once
// A page host for controller tests: records every call in order, events decoded.
//
//   auto host = std::make_shared<RecordingHost>();
//   controller->ui = host;
//   controller->onMessage({{"cmd", "ready"}});
//   EXPECT_EQ(host->eventNames(), (std::vector<std::string>{"servers", "state", ...}));
#include <string>
#include <vector>

#include "controller/ui_host.h"
#include "platform/opener.h"
#include "storage/json.h"

class RecordingHost : public UIHost {
  public:
    struct Call {
        std::string op;  // "send", "minimize", ..., "quit"
        Json arg;        // the decoded event for "send", the text for themeChanged and notify
    };
    std::vector<Call> calls;

    void send(const std::string& json) override;
    void minimize() override { calls.push_back({"minimize", nullptr}); }
    void hideWindow() override { calls.push_back({"hideWindow", nullptr}); }
    void showWindow() override { calls.push_back({"showWindow", nullptr}); }
    void stateChanged() override { calls.push_back({"stateChanged", nullptr}); }
    void themeChanged(const std::string& theme) override {
        calls.push_back({"themeChanged", theme});
    }
    void notify(const std::string& message) override { calls.push_back({"notify", message}); }
    void quit() override { calls.push_back({"quit", nullptr}); }
    // Recorded with both texts; answered with `confirmAnswer`.
    bool confirm(const std::string& message, const std::string& detail) override {
        calls.push_back({"confirm", Json{{"message", message}, {"detail", detail}}});
        return confirmAnswer;
    }
    bool confirmAnswer = false;

    // The events sent, decoded, in order.
    std::vector<Json> events() const;
    // Their "evt" names.
    std::vector<std::string> eventNames() const;
    // The last event of that name, or null.
    Json last(const std::string& evt) const;
    // The operations called, in order.
    std::vector<std::string> ops() const;
    void clear() { calls.clear(); }
};

// Records what would have been opened instead of starting a browser.
class RecordingOpener : public Opener {
  public:
    std::vector<std::string> uris;
    std::vector<std::string> files;
    void openUri(const std::string& uri) override { uris.push_back(uri); }
    void openFile(const std::filesystem::path& file) override { files.push_back(file.string()); }
};
