// Reading image files and writing JPEG, as the image actions need them. platform/linux decodes
// through gdk-pixbuf (with its WebP, HEIF and AVIF loaders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zq {

// The most pixels an image may have to be decoded: 128 MiP (134,217,728, e.g. 16384 x 8192). It
// takes in the largest camera and phone photos (108 MP phones, 102 MP medium format, 16384-pixel
// panoramas) and keeps one decode within half a gigabyte (three bytes a pixel, four with
// transparency; a photo stored turned briefly needs a second buffer for the turn). An image
// claiming more is refused from its header, before any pixel is decoded.
constexpr uint64_t kMaxImagePixels = uint64_t{128} << 20;

// The most bytes read from an image file: what an image within kMaxImagePixels needs stored
// uncompressed at four bytes a pixel, and 16 MiB of headers and metadata. A larger file is refused
// from its size before anything is read; a file that grows while it is read stops at the bound.
constexpr uint64_t kMaxImageFileBytes = kMaxImagePixels * 4 + (uint64_t{16} << 20);

// The bytes of a decoded image: its own, or the decoder's buffer taken over so that the pixels are
// never copied. Either way they go with it. Move only.
class PixelBytes {
 public:
  PixelBytes() = default;
  // Takes over `size` bytes at `data`; `release` frees them when these go.
  PixelBytes(unsigned char* data, size_t size, std::function<void(unsigned char*)> release)
      : bytes_(data, std::move(release)), size_(size) {}
  PixelBytes(PixelBytes&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  PixelBytes& operator=(PixelBytes&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // `count` bytes of `value`, in storage of their own.
  void assign(size_t count, unsigned char value) {
    bytes_ = Bytes(new unsigned char[count], [](unsigned char* bytes) { delete[] bytes; });
    size_ = count;
    for (size_t i = 0; i < count; ++i) bytes_.get()[i] = value;
  }
  unsigned char* data() { return bytes_.get(); }
  const unsigned char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  unsigned char& operator[](size_t i) { return bytes_.get()[i]; }
  unsigned char operator[](size_t i) const { return bytes_.get()[i]; }

 private:
  using Bytes = std::unique_ptr<unsigned char, std::function<void(unsigned char*)>>;
  Bytes bytes_;
  size_t size_ = 0;
};

// A decoded image, upright (the file's EXIF orientation applied), as 8-bit RGB rows packed without
// padding. Transparent parts are composited onto white.
struct DecodedImage {
  int width = 0;
  int height = 0;
  bool hasAlpha = false;  // the file carried an alpha channel
  PixelBytes rgb;
};

// Why a load gave no image.
enum class ImageLoadFailure {
  none,
  unreadable,   // missing, not a regular file, or not readable
  unsupported,  // not one of the formats decoded (platform/image_format.h), or not a valid image
  tooLarge,     // more than kMaxImagePixels or kMaxImageFileBytes
  refused,      // the caller's admission said no
  deadline,     // the decode ran past its deadline and was stopped
  failed,       // the decoder failed otherwise (its memory limit, a crash)
};

struct ImageLoad {
  std::optional<DecodedImage> image;
  ImageLoadFailure failure = ImageLoadFailure::none;
};

// Asked with the image's pixel count once its header has been read, before any pixel is decoded;
// false refuses the image. May wait (for memory, say); the decode's deadline does not run meanwhile.
using ImageAdmission = std::function<bool(uint64_t pixels)>;

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // The image in the file, or why there is none. `admit` (may be empty: admit all) decides
  // whether it is decoded once its size is known. Any thread.
  virtual ImageLoad load(const std::string& path, const ImageAdmission& admit) = 0;
  // The JPEG bytes at `quality` 0 (smallest) to 100 (best); nullopt when encoding fails. Any thread.
  virtual std::optional<std::string> encodeJPEG(const DecodedImage& image, int quality) = 0;
};

}  // namespace zq
