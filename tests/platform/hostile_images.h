// Image files made to cost a decoder much for few bytes, and small files in formats the image
// actions refuse.
#pragma once

#include "rendered_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zq::testing {

inline bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string bigEndian16(unsigned value) {
  return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// A greyscale progressive JPEG of `side` x `side` (a multiple of 8) whose one DC scan is followed by
// `acScans` identical AC scans, each a few dozen bytes that say "every block ends here". A decoder
// that shows each scan as it arrives redraws the whole image once per scan: with thousands of
// scans, minutes of work within the pixel budget.
inline std::string progressiveJPEGBomb(unsigned side, unsigned acScans) {
  const uint32_t blocks = (side / 8) * (side / 8);
  std::string jpeg("\xFF\xD8", 2);
  jpeg += std::string("\xFF\xDB", 2) + bigEndian16(67) + std::string(1, '\0') + std::string(64, '\x01');
  jpeg += std::string("\xFF\xC2", 2) + bigEndian16(11) + '\x08' + bigEndian16(side) + bigEndian16(side) +
          std::string("\x01\x01\x11\x00", 4);
  // DC table 0: one code, "0", for difference category 0. AC table 0: one code, "0", for an
  // end-of-band run of 2^14 blocks (with 14 further bits, all zero).
  std::string counts(16, '\0');
  counts[0] = 1;
  jpeg += std::string("\xFF\xC4", 2) + bigEndian16(2 + 1 + 16 + 1) + '\x00' + counts + '\x00';
  jpeg += std::string("\xFF\xC4", 2) + bigEndian16(2 + 1 + 16 + 1) + '\x10' + counts + '\xE0';
  // The DC scan: one zero bit a block.
  jpeg += std::string("\xFF\xDA", 2) + bigEndian16(8) + std::string("\x01\x01\x00\x00\x00\x00", 6);
  jpeg += std::string((blocks + 7) / 8, '\0');
  // Each AC scan: blocks / 2^14 runs of 15 zero bits.
  const std::string acScan = std::string("\xFF\xDA", 2) + bigEndian16(8) + std::string("\x01\x01\x00\x01\x3F\x00", 6) +
                             std::string((blocks / 16384 * 15 + 7) / 8, '\0');
  for (unsigned i = 0; i < acScans; ++i) jpeg += acScan;
  jpeg += std::string("\xFF\xD9", 2);
  return jpeg;
}

// Speckles of 2 x 2 pixels, black or white at random: a page of countless small shapes, each of
// which the recogniser keeps in a small allocation of its own while it works.
inline bool writeSpecklePNG(const std::string& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!pixbuf) return false;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  uint32_t seed = 12345;
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      seed = seed * 1664525u + 1013904223u;
      const guchar value = (seed >> 24) & 1 ? 0 : 255;
      for (int dy = 0; dy < 2 && y + dy < height; ++dy) {
        for (int dx = 0; dx < 2 && x + dx < width; ++dx)
          std::memset(pixels + static_cast<ptrdiff_t>(y + dy) * stride + static_cast<ptrdiff_t>(x + dx) * 3, value, 3);
      }
    }
  }
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Small valid images in formats gdk-pixbuf reads but the image actions refuse, by name.
inline std::vector<std::pair<std::string, std::string>> refusedFormatSamples() {
  std::string pnm = "P6\n4 4\n255\n" + std::string(48, '\x80');
  std::string xpm = "/* XPM */\nstatic char *x[] = {\n\"4 4 1 1\",\n\"a c #FF0000\",\n";
  for (int row = 0; row < 4; ++row) xpm += "\"aaaa\",\n";
  xpm += "};\n";
  std::string xbm =
      "#define test_width 8\n#define test_height 2\nstatic unsigned char test_bits[] = {\n   0xff, 0x00 };\n";
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4'/></svg>\n";
  // TGA: uncompressed true colour, 2 x 2, 24 bits, top-left origin.
  std::string tga("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x02\x00\x18\x20", 18);
  tga += std::string(12, '\x40');
  // A QuickTime image: an image data atom holding a PNG, which the QuickTime loader hands to
  // whichever loader knows it.
  std::string png;
  {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
  }
  auto atom = [](const char* type, const std::string& body) {
    std::string out;
    detail::appendBigEndian(out, static_cast<uint32_t>(8 + body.size()));
    return out + type + body;
  };
  const std::string qtif = atom("idat", png);
  return {{"pnm", pnm}, {"xpm", xpm}, {"xbm", xbm}, {"svg", svg}, {"tga", tga}, {"qtif", qtif}};
}

}  // namespace zq::testing
