#pragma once
// What the window does with the page's navigations and its drag-region declarations.
#include <filesystem>
#include <string>

#include "storage/json.h"

namespace PagePolicy {

enum class Navigation {
    stay,      // the view follows it
    external,  // handed to the desktop's browser, the view stays where it is
    refuse,    // dropped
};

// Decided by the scheme alone: the page's own files (under `pageDir`) and about: stay in the
// view; web addresses go to the browser; anything else is dropped (other local files, other
// schemes, text without a scheme and every URI that does not parse), so that the view never
// shows another page and the page can start no other URL handler.
Navigation decide(const std::string& uri, const std::filesystem::path& pageDir);

// Whether `uri` is one of the page's own files: only such a document may use the bridge.
bool ownDocument(const std::string& uri, const std::filesystem::path& pageDir);

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    bool contains(double px, double py) const {
        return w > 0 && h > 0 && px >= x && px < x + w && py >= y && py < y + h;
    }
};

// The region of a {"cmd": "_grip", ...} message; a missing or non-numeric member counts as 0.
Rect grip(const Json& message);

}  // namespace PagePolicy
