/*
 * Turns text into a QR symbol with libqrencode, paints its modules into a grey pixel buffer and
 * compresses that buffer to PNG in memory with libpng. Failures at any stage come back as an empty
 * optional, without a partial image.
 */
#include "remote/qr_image.h"

#include "support/base64.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

namespace zq {
namespace {

constexpr int kScale = 8;
constexpr int kQuietModules = 4;

// libpng may call this many times for one image; the pieces are appended in order to the string
// registered as its I/O pointer.
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Passed explicitly because libpng's default flush would treat the I/O pointer as a stdio FILE.
void flushNothing(png_structp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool encodeGreyPng(png_bytep* rows, png_uint_32 side, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Later libpng errors jump back here with a nonzero value, so this has to be set before the
  // calls below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendToString, flushNothing);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> qrPng(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  // The quiet zone counts on both sides: a symbol 25 modules wide becomes 33 modules, or 264
  // pixels.
  const int modules = code->width + 2 * kQuietModules;
  const png_uint_32 side = static_cast<png_uint_32>(modules * kScale);
  std::vector<unsigned char> pixels(static_cast<size_t>(side) * side, 0xFF);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: dark module
      size_t top = static_cast<size_t>(y + kQuietModules) * kScale;
      size_t left = static_cast<size_t>(x + kQuietModules) * kScale;
      for (int dy = 0; dy < kScale; ++dy) {
        // Module (0, 0) starts at pixel 32 in both directions and fills 8 rows of 8 pixels.
        std::fill_n(pixels.begin() + static_cast<long>((top + dy) * side + left), kScale, 0x00);
      }
    }
  }
  // These pointers look into the pixel buffer, which must stay unresized until encoding ends.
  std::vector<png_bytep> rows(side);
  for (png_uint_32 y = 0; y < side; ++y) rows[y] = pixels.data() + static_cast<size_t>(y) * side;
  std::string png;
  if (!encodeGreyPng(rows.data(), side, &png) || png.empty()) return std::nullopt;
  return png;
}

std::optional<std::string> qrDataURL(const std::string& text) {
  auto png = qrPng(text);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64Encode(*png);
}

}  // namespace zq
