// Reading image files and writing JPEG, as the image actions need them. platform/linux decodes
// through gdk-pixbuf (with its WebP, HEIF and AVIF loaders).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zq {

// A decoded image, upright (the file's EXIF orientation applied), as 8-bit RGB rows packed without
// padding. Transparent parts are composited onto white.
struct DecodedImage {
  int width = 0;
  int height = 0;
  bool hasAlpha = false;  // the file carried an alpha channel
  std::vector<unsigned char> rgb;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // nullopt when the file is missing, unreadable or not an image the codec knows. Any thread.
  virtual std::optional<DecodedImage> load(const std::string& path) = 0;
  // The JPEG bytes at `quality` 0 (smallest) to 100 (best); nullopt when encoding fails. Any thread.
  virtual std::optional<std::string> encodeJPEG(const DecodedImage& image, int quality) = 0;
};

}  // namespace zq
