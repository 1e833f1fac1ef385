#include "platform/linux/pixbuf_image_codec.h"

#include "support/regular_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zq {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

bool withinBudget(int64_t width, int64_t height) {
  return width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxImagePixels;
}

// Told the size from the header, before any pixel is stored: a size of 0 x 0 makes the loader stop
// there rather than allocate.
void refuseOversized(GdkPixbufLoader* loader, gint width, gint height, gpointer refused) {
  if (withinBudget(width, height)) return;
  *static_cast<bool*>(refused) = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The image in the file behind `fd`, or null when it is none or claims more than the budget.
GdkPixbuf* decode(int fd) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool refused = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(refuseOversized), &refused);
  guchar chunk[kReadChunkBytes];
  bool complete = false, closed = false;
  while (!refused) {
    ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      complete = count == 0;
      break;
    }
    if (!gdk_pixbuf_loader_write(loader, chunk, static_cast<gsize>(count), nullptr)) {
      closed = true;  // a failed write has closed the loader
      break;
    }
  }
  if (!closed && !gdk_pixbuf_loader_close(loader, nullptr)) complete = false;
  GdkPixbuf* pixbuf = complete && !refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Packs the rows to 8-bit RGB without padding, in place, transparent parts onto white. Every pixel
// is written at or before where it was read, so one forward pass never overwrites unread input.
void packRGB(guchar* pixels, int width, int height, int channels, int stride) {
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<size_t>(y) * stride;
    guchar* out = pixels + static_cast<size_t>(y) * rowBytes;
    if (channels == 3) {
      if (out != in) std::memmove(out, in, rowBytes);
      continue;
    }
    for (int x = 0; x < width; ++x, in += channels, out += 3) {
      // Onto white: c * a + 255 * (1 - a), rounded.
      const unsigned alpha = in[3], rest = 255 - alpha;
      const guchar r = in[0], g = in[1], b = in[2];
      out[0] = static_cast<guchar>((r * alpha + 255 * rest + 127) / 255);
      out[1] = static_cast<guchar>((g * alpha + 255 * rest + 127) / 255);
      out[2] = static_cast<guchar>((b * alpha + 255 * rest + 127) / 255);
    }
  }
}

}  // namespace

std::optional<DecodedImage> PixbufImageCodec::load(const std::string& path) {
  int fd = -1;
  if (openRegularFile(path, fd) != 0) return std::nullopt;
  GdkPixbuf* loaded = decode(fd);
  ::close(fd);
  if (!loaded) return std::nullopt;
  // A new pixbuf only when the file asks for a turn or a flip.
  GdkPixbuf* pixbuf = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  if (!pixbuf) return std::nullopt;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Loaders that tell the size only once decoded are held to the same budget.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4) || !withinBudget(width, height)) {
    g_object_unref(pixbuf);
    return std::nullopt;
  }
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // The pixbuf is this function's alone: its pixels become the image's.
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  packRGB(pixels, width, height, channels, gdk_pixbuf_get_rowstride(pixbuf));
  image.rgb =
      PixelBytes(pixels, static_cast<size_t>(width) * height * 3, [pixbuf](unsigned char*) { g_object_unref(pixbuf); });
  return image;
}

std::optional<std::string> PixbufImageCodec::encodeJPEG(const DecodedImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 || image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  // The pixels are only read: the wrapper borrows them without a copy.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<unsigned char*>(image.rgb.data()), GDK_COLORSPACE_RGB, FALSE,
                                               8, image.width, image.height, image.width * 3, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  std::string qualityText = std::to_string(std::clamp(quality, 0, 100));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved =
      gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", qualityText.c_str(), nullptr);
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
