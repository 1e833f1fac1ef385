// Images made at test time: text rendered with Pango onto white, and JPEG files with an EXIF
// orientation.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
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
  const unsigned char exif[] = {0xFF,
                                0xE1,
                                0x00,
                                0x22,
                                'E',
                                'x',
                                'i',
                                'f',
                                0,
                                0,
                                'I',
                                'I',
                                0x2A,
                                0x00,
                                0x08,
                                0x00,
                                0x00,
                                0x00,
                                0x01,
                                0x00,
                                0x12,
                                0x01,
                                0x03,
                                0x00,
                                0x01,
                                0x00,
                                0x00,
                                0x00,
                                static_cast<unsigned char>(orientation),
                                0x00,
                                0x00,
                                0x00,
                                0x00,
                                0x00,
                                0x00,
                                0x00};
  std::string bytes(buffer, 2);  // SOI
  bytes.append(reinterpret_cast<const char*>(exif), sizeof exif);
  bytes.append(buffer + 2, size - 2);
  g_free(buffer);
  return g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

namespace detail {

inline void appendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline void appendChunk(std::string& out, const char* type, const std::string& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  appendBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace detail

// Writes a black 1-bit greyscale PNG that claims `width` x `height`. With `allRows` every row is in
// the file (a valid image, deflated to about a thousandth of its pixels); without, the file is the
// header and one empty row: a few dozen bytes however large the claim.
inline bool writeBlankPNG(const std::string& path, uint32_t width, uint32_t height, bool allRows = true) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  detail::appendBigEndian(header, width);
  detail::appendBigEndian(header, height);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, greyscale, deflate, no filter, no interlace
  detail::appendChunk(png, "IHDR", header);
  const std::vector<unsigned char> row(1 + (width + 7) / 8, 0);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return false;
  std::string idat;
  unsigned char out[65536];
  const uint32_t rows = allRows ? height : 1;
  for (uint32_t y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  detail::appendChunk(png, "IDAT", idat);
  detail::appendChunk(png, "IEND", "");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace zq::testing
