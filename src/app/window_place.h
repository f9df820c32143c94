#pragma once
// Where the window opens: the place it had when the user last moved it, kept on the screen.
// Only a display server that lets a client place its window (X11) gets one; under Wayland the
// compositor decides.
#include <optional>
#include <string>
#include <vector>

namespace WindowPlace {

struct Frame {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Frame&) const = default;
};

// "X Y W H", the value kept under the user-defaults key below.
inline constexpr const char* key = "KAVELOMain";
std::string encode(const Frame& frame);
// Nothing for text that is not four integers with a positive width and height.
std::optional<Frame> decode(const std::string& text);

// Where a window of `w` × `h` goes for the saved frame: moved just far enough to lie inside the
// work area it overlaps most; nothing when it overlaps none (a monitor that is gone), so that
// the window is centred instead.
std::optional<Frame> restore(const Frame& saved, int w, int h, const std::vector<Frame>& areas);

}  // namespace WindowPlace
