// png_check FILE: "WIDTHxHEIGHT COLOURS DOMINANT%" of a PNG: its size, the number of distinct
// colours and the share of the commonest one. Status 1 when it cannot be read.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    cairo_surface_t* s = cairo_image_surface_create_from_png(argv[1]);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "png_check: cannot read %s\n", argv[1]);
        return 1;
    }
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::unordered_map<uint32_t, long> counts;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ++counts[reinterpret_cast<const uint32_t*>(data + y * stride)[x]];
    long top = 0;
    for (auto& [colour, n] : counts) top = std::max(top, n);
    std::printf("%dx%d %zu %ld\n", w, h, counts.size(),
                w > 0 && h > 0 ? top * 100 / (long(w) * h) : 100);
    cairo_surface_destroy(s);
    return 0;
}
