/*
 * Compares a file's leading bytes with fixed signatures, then falls back to the brands in an ISO
 * media file type box. Nothing is decoded, so a match only tells how the file begins. A separate
 * switch gives each format its MIME type.
 */
#include "platform/image_format.h"

#include <cstdint>

namespace zq {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Needs at least four bytes, as the index is unchecked; 00 00 00 18 gives 24. The cast keeps bytes
// from 0x80 up from sign-extending.
uint32_t bigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// An ISO base media file ("....ftyp" + major brand + version + compatible brands) whose brands
// name HEIF or AVIF still images.
std::optional<ImageFormat> sniffFileTypeBox(std::string_view head) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return std::nullopt;
  const size_t boxSize = bigEndian32(head);
  if (boxSize < 16) return std::nullopt;
  // substr clamps, so a box longer than `head` is searched only as far as its bytes go.
  const std::string_view box = head.substr(0, boxSize);
  bool heif = false, avif = false;
  auto note = [&](std::string_view brand) {
    if (brand == "avif" || brand == "avis") avif = true;
    for (std::string_view name : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1"}) {
      if (brand == name) heif = true;
    }
  };
  note(box.substr(8, 4));
  // Bytes 12 to 15 are the version, not a brand; a 24-byte box has compatible brands at 16 and 20.
  for (size_t at = 16; at + 4 <= box.size(); at += 4) note(box.substr(at, 4));
  // AVIF goes first: a file listing both avif and mif1 sets both flags.
  if (avif) return ImageFormat::avif;
  if (heif) return ImageFormat::heif;
  return std::nullopt;
}

}  // namespace

std::optional<ImageFormat> sniffImageFormat(std::string_view head) {
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (startsWith(head, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return ImageFormat::gif;
  if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (startsWith(head, "BM") && head.size() >= 18) return ImageFormat::bmp;
  // The explicit length keeps the NUL, where a plain literal would shorten "MM\0*" to "MM".
  if (startsWith(head, std::string_view("II*\0", 4)) || startsWith(head, std::string_view("MM\0*", 4))) {
    return ImageFormat::tiff;
  }
  return sniffFileTypeBox(head);
}

const char* imageFormatMimeType(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "image/png";
    case ImageFormat::jpeg: return "image/jpeg";
    case ImageFormat::gif: return "image/gif";
    case ImageFormat::webp: return "image/webp";
    case ImageFormat::heif: return "image/heif";
    case ImageFormat::avif: return "image/avif";
    case ImageFormat::bmp: return "image/bmp";
    case ImageFormat::tiff: return "image/tiff";
  }
  return "";
}

}  // namespace zq
