#pragma once

// The application's default window icon, drawn in code (no image file to ship), and a PNG copy
// for the tray host, which loads icons by file.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "base/result.h"

namespace vn::app::gtk {

// A new reference to the 64x64 RGBA icon.
GdkPixbuf* app_icon();

// Writes the icon as `<folder>/varnitude.png`.
Result<std::filesystem::path> write_app_icon_png(const std::filesystem::path& folder);

}  // namespace vn::app::gtk
