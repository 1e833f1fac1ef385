// Image files through gdk-pixbuf: every format it has a loader for (PNG, JPEG, GIF, TIFF, BMP, and
// WebP, HEIF and AVIF with their loaders), upright, JPEG written by its own encoder.
#pragma once

#include "platform/image_codec.h"

namespace zq {

class PixbufImageCodec : public ImageCodec {
 public:
  std::optional<DecodedImage> load(const std::string& path) override;
  std::optional<std::string> encodeJPEG(const DecodedImage& image, int quality) override;
};

}  // namespace zq
