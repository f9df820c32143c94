#pragma once
// What the controller needs from the desktop shell. The controller holds it weakly and skips
// every call once the shell is gone.
#include <string>

class UIHost {
  public:
    virtual ~UIHost() = default;

    // One event, already encoded as JSON text, for the page.
    virtual void send(const std::string& json) = 0;
    virtual void minimize() = 0;
    // Takes the window off the screen; the application keeps running.
    virtual void hideWindow() = 0;
    virtual void showWindow() = 0;
    // The status item should follow the controller's state.
    virtual void stateChanged() = 0;
    // Repaint the window background for the named theme.
    virtual void themeChanged(const std::string& theme) = 0;
    // A toast plus a request for the user's attention.
    virtual void notify(const std::string& message) = 0;

    // The page asked the application to quit; the shell ends it and runs cleanup on the way.
    virtual void quit() = 0;

    // A modal question with the buttons "Отмена" and "Продолжить"; true only for the second.
    // A host without dialogs declines.
    virtual bool confirm(const std::string& message, const std::string& detail) {
        (void)message;
        (void)detail;
        return false;
    }
};
