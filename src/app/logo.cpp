#include "app/logo.h"

#include <array>
#include <utility>

namespace Logo {

namespace {

constexpr std::array<std::pair<double, double>, 10> vertices{{{14, 9},
                                                              {46, 9},
                                                              {87, 85.8},
                                                              {87, 9},
                                                              {113, 9},
                                                              {113, 120},
                                                              {83, 120},
                                                              {40, 42.5},
                                                              {40, 120},
                                                              {14, 120}}};

void path(cairo_t* cr, double size) {
    const double u = size / 128;
    cairo_new_path(cr);
    for (auto [x, y] : vertices) cairo_line_to(cr, x * u, y * u);
    cairo_close_path(cr);
}

}  // namespace

void fill(cairo_t* cr, double size, double red, double green, double blue, double alpha) {
    path(cr, size);
    cairo_set_source_rgba(cr, red, green, blue, alpha);
    cairo_fill(cr);
}

cairo_surface_t* trayIcon(int size, double opacity) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    // The whole icon fades as one, outline included.
    cairo_push_group(cr);
    path(cr, size);
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_fill_preserve(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, size / 128.0 * 5);
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity);
    cairo_destroy(cr);
    return s;
}

bool writeTrayIcon(const std::filesystem::path& file, int size, double opacity) {
    cairo_surface_t* s = trayIcon(size, opacity);
    bool ok = cairo_surface_write_to_png(s, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace Logo
