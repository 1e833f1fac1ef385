// The image formats the image actions decode, told from a file's first bytes. The page sends
// photos and screenshots: PNG, JPEG, GIF, WebP, HEIF/HEIC, AVIF, BMP and TIFF. Every other format
// a system decoder may know (QuickTime images, XPM, XBM, icons, cursors, TGA, PNM, SVG, ...) is
// refused before any decoder sees it: those decoders read the whole file before they tell the
// size, or turn a few bytes into minutes of work.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zq {

enum class ImageFormat { png, jpeg, gif, webp, heif, avif, bmp, tiff };

// Bytes enough to tell every accepted format apart (a HEIF file lists its brands in its first box).
constexpr size_t kImageSniffBytes = 64;

// The format of a file that begins with `head` (its first kImageSniffBytes, or all of a shorter
// file); nullopt for anything else.
std::optional<ImageFormat> sniffImageFormat(std::string_view head);

// The MIME type of the format ("image/png").
const char* imageFormatMimeType(ImageFormat format);

}  // namespace zq
