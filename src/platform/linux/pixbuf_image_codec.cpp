#include "platform/linux/pixbuf_image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace zq {

std::optional<DecodedImage> PixbufImageCodec::load(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  if (!pixbuf) return std::nullopt;
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    return std::nullopt;
  }
  DecodedImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  image.hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const size_t rowBytes = static_cast<size_t>(image.width) * 3;
  image.rgb.resize(rowBytes * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const guchar* in = pixels + static_cast<size_t>(y) * stride;
    unsigned char* out = image.rgb.data() + static_cast<size_t>(y) * rowBytes;
    if (channels == 3) {
      std::copy(in, in + rowBytes, out);
      continue;
    }
    for (int x = 0; x < image.width; ++x, in += channels, out += 3) {
      // Onto white: c * a + 255 * (1 - a), rounded.
      const unsigned alpha = in[3], rest = 255 - alpha;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>((in[c] * alpha + 255 * rest + 127) / 255);
    }
  }
  g_object_unref(pixbuf);
  return image;
}

std::optional<std::string> PixbufImageCodec::encodeJPEG(const DecodedImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  // The pixels are only read: the wrapper borrows them without a copy.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<unsigned char*>(image.rgb.data()), GDK_COLORSPACE_RGB,
                                               FALSE, 8, image.width, image.height, image.width * 3, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  std::string qualityText = std::to_string(std::clamp(quality, 0, 100));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", qualityText.c_str(),
                                             nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace zq
