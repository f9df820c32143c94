#pragma once
// The logo: one closed polygon on a 128-unit square, drawn with cairo.
#include <cairo.h>

#include <filesystem>

namespace Logo {

// Fills the polygon into a `size` square whose top left corner is the current origin.
void fill(cairo_t* cr, double size, double red, double green, double blue, double alpha);

// The status item's icon: light polygon with a dark outline (readable on light and dark
// panels) at `opacity`. A new ARGB surface; the caller destroys it.
cairo_surface_t* trayIcon(int size, double opacity);

// Writes trayIcon(size, opacity) as PNG; false on failure.
bool writeTrayIcon(const std::filesystem::path& file, int size, double opacity);

}  // namespace Logo
