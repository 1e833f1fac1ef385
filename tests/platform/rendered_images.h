// Images made at test time: text rendered with Pango onto white, and JPEG files with an EXIF
// orientation.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

namespace zq::testing {

// Writes a PNG of `width` x `height` with each line in `font` (a Pango description such as
// "WenQuanYi Micro Hei 28"), black on white, or on transparency when `transparent`.
inline bool renderTextPNG(const std::string& path, const std::vector<std::string>& lines, int width, int height,
                          const std::string& font = "WenQuanYi Micro Hei 28", bool transparent = false) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  if (!transparent) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font.c_str());
  pango_layout_set_font_description(layout, description);
  double y = 30;
  for (const auto& line : lines) {
    pango_layout_set_text(layout, line.c_str(), -1);
    cairo_move_to(cr, 40, y);
    pango_cairo_show_layout(cr, layout);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    y += h * 1.6;
  }
  pango_font_description_free(description);
  g_object_unref(layout);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// A JPEG of a `width` x `height` image (left half black, right half white) whose EXIF says it
// must be turned by `orientation` (1..8) to stand upright.
inline bool writeOrientedJPEG(const std::string& path, int width, int height, int orientation) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  GdkPixbuf* left = gdk_pixbuf_new_subpixbuf(pixbuf, 0, 0, width / 2, height);
  gdk_pixbuf_fill(left, 0x000000ff);
  g_object_unref(left);
  gchar* buffer = nullptr;
  gsize size = 0;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "90", nullptr);
  g_object_unref(pixbuf);
  if (!ok) return false;
  // APP1 "Exif" with a little-endian TIFF directory holding one tag: Orientation (0x0112), SHORT.
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                                0x01, 0x00,
                                0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                                static_cast<unsigned char>(orientation), 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00};
  std::string bytes(buffer, 2);  // SOI
  bytes.append(reinterpret_cast<const char*>(exif), sizeof exif);
  bytes.append(buffer + 2, size - 2);
  g_free(buffer);
  return g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

}  // namespace zq::testing
