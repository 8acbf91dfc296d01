/*
 * Computes the window icon pixel by pixel and can save it as a PNG; the caller owns the returned
 * pixbuf, while the writer releases its own.
 */
#include "app/gtk/app_icon.h"

#include <cmath>

#include "platform/paths.h"

namespace vn::app::gtk {

GdkPixbuf* app_icon() {
  constexpr int kSize = 64;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      // A rounded blue square with a white "V".
      const double cx = std::abs(x - 31.5), cy = std::abs(y - 31.5);
      // Mid-edge this is exactly 9.5, still inside; at pixel (0, 0) it is hypot(9.5, 9.5), about
      // 13.4, so transparent.
      const double corner = std::hypot(std::max(0.0, cx - 22.0), std::max(0.0, cy - 22.0));
      const bool inside = corner <= 9.5;
      const double t = (y - 14.0) / 36.0;  // 0 at the top of the V, 1 at its point
      // At y = 32, t is 0.5, so each arm is centred 9 from the middle and spans cx 4.5 to 13.5.
      const bool stroke = t >= 0 && t <= 1 && std::abs(cx - 18.0 * (1 - t)) <= 4.5;
      p[0] = stroke ? 255 : 31;
      p[1] = stroke ? 255 : 59;
      p[2] = stroke ? 255 : 87;
      p[3] = inside ? 255 : 0;
    }
  }
  return pixbuf;
}

Result<std::filesystem::path> write_app_icon_png(const std::filesystem::path& folder) {
  VN_TRY(platform::create_folders(folder, 0700));
  const auto file = folder / "varnitude.png";
  GdkPixbuf* icon = app_icon();
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    // The message is copied before the GError that owns it is freed.
    std::string text = error ? error->message : "cannot write the icon";
    if (error) g_error_free(error);
    return err(text);
  }
  return file;
}

}  // namespace vn::app::gtk
