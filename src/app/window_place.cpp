#include "app/window_place.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace WindowPlace {

namespace {

int64_t overlap(const Frame& a, const Frame& b) {
    const int64_t w =
        std::min<int64_t>(int64_t(a.x) + a.w, int64_t(b.x) + b.w) - std::max<int64_t>(a.x, b.x);
    const int64_t h =
        std::min<int64_t>(int64_t(a.y) + a.h, int64_t(b.y) + b.h) - std::max<int64_t>(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// `pos` moved so that [pos, pos + size) lies within [start, start + length) where it fits, and
// starts at `start` where it does not.
int clampInto(int pos, int size, int start, int length) {
    const int64_t last = int64_t(start) + length - size;
    if (last <= start) return start;
    return int(std::clamp<int64_t>(pos, start, last));
}

}  // namespace

std::string encode(const Frame& f) {
    return std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.w) + " " +
           std::to_string(f.h);
}

std::optional<Frame> decode(const std::string& text) {
    int v[4];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != ' ') return std::nullopt;
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, v[i]);
        if (ec != std::errc()) return std::nullopt;
        p = next;
    }
    if (p != end || v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return Frame{v[0], v[1], v[2], v[3]};
}

std::optional<Frame> restore(const Frame& saved, int w, int h, const std::vector<Frame>& areas) {
    if (w <= 0 || h <= 0) return std::nullopt;
    const Frame wanted{saved.x, saved.y, w, h};
    const Frame* best = nullptr;
    int64_t most = 0;
    for (const Frame& a : areas) {
        const int64_t o = overlap(wanted, a);
        if (o > most) {
            most = o;
            best = &a;
        }
    }
    if (!best) return std::nullopt;
    return Frame{clampInto(saved.x, w, best->x, best->w), clampInto(saved.y, h, best->y, best->h),
                 w, h};
}

}  // namespace WindowPlace
