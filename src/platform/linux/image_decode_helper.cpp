// zq-image-decode: decodes one image file for PixbufImageCodec, in a process of its own so that a
// decode past its deadline or its memory can be stopped and all it took returned at once.
//
//   zq-image-decode PATH MEMORY_BYTES CPU_SECONDS MAX_FILE_BYTES PARENT_PID
//
// Standard output carries two messages: 'S', width, height (uint32 each, host order) once the
// header is read; then, after the parent has written one byte to standard input to let the decode
// go on, 'I', width, height, alpha (one byte) and the upright pixels as packed 8-bit RGB,
// transparent parts onto white. Any failure is the exit status (image_decode_protocol.h).
#include "platform/image_codec.h"
#include "platform/image_format.h"
#include "platform/linux/image_decode_protocol.h"
#include "support/regular_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zq {
namespace {

constexpr size_t kReadChunkBytes = size_t{64} * 1024;

[[noreturn]] void fail(DecodeExit code) { std::_Exit(static_cast<int>(code)); }

bool writeAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void writeHeader(char tag, uint32_t width, uint32_t height) {
  DecodeMessageHeader header{tag, width, height};
  if (!writeAll(&header, sizeof header)) fail(DecodeExit::refused);
}

bool withinBudget(int64_t width, int64_t height) {
  return width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= kMaxImagePixels;
}

struct SizeCheck {
  bool asked = false;
  uint64_t admittedPixels = 0;
};

// Told the size from the header, before any pixel is stored. Past the budget the decode ends
// here; otherwise the parent decides, and this process waits for its answer.
void onSizePrepared(GdkPixbufLoader*, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (check->asked) return;
  check->asked = true;
  if (!withinBudget(width, height)) fail(DecodeExit::tooLarge);
  writeHeader(kDecodeSizeTag, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  char go = 0;
  ssize_t n;
  do n = ::read(STDIN_FILENO, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) fail(DecodeExit::refused);
  check->admittedPixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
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

// Ends this process with its parent, and keeps it within its limits should the parent fail to.
void limitSelf(uint64_t memoryBytes, uint64_t cpuSeconds, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) fail(DecodeExit::refused);
  struct rlimit memory {
    memoryBytes, memoryBytes
  };
  struct rlimit cpu {
    cpuSeconds, cpuSeconds + 1
  };
  if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) fail(DecodeExit::failed);
}

int decodeMain(int argc, char** argv) {
  if (argc != 6) return static_cast<int>(DecodeExit::failed);
  const std::string path = argv[1];
  const uint64_t maxFileBytes = std::strtoull(argv[4], nullptr, 10);
  limitSelf(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
            static_cast<pid_t>(std::strtol(argv[5], nullptr, 10)));

  int fd = -1;
  if (openRegularFile(path, fd) != 0) fail(DecodeExit::unreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(DecodeExit::unreadable);
  if (static_cast<uint64_t>(st.st_size) > maxFileBytes) fail(DecodeExit::tooLarge);

  // The first bytes name the format; only its loader ever sees the file.
  guchar chunk[kReadChunkBytes];
  size_t have = 0;
  while (have < kImageSniffBytes) {
    ssize_t n = ::read(fd, chunk + have, kImageSniffBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(DecodeExit::unreadable);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  auto format = sniffImageFormat(std::string_view(reinterpret_cast<const char*>(chunk), have));
  if (!format) fail(DecodeExit::unsupported);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(imageFormatMimeType(*format), nullptr);
  if (!loader) fail(DecodeExit::unsupported);
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &check);

  uint64_t total = have;
  size_t count = have;
  while (count > 0) {
    if (!gdk_pixbuf_loader_write(loader, chunk, count, nullptr)) fail(DecodeExit::unsupported);
    ssize_t n;
    do n = ::read(fd, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) fail(DecodeExit::unreadable);
    count = static_cast<size_t>(n);
    total += count;
    if (total > maxFileBytes) fail(DecodeExit::tooLarge);  // still being written, past the bound
  }
  ::close(fd);
  if (!gdk_pixbuf_loader_close(loader, nullptr)) fail(DecodeExit::unsupported);
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!loaded || !check.asked) fail(DecodeExit::unsupported);
  // A new pixbuf only when the file asks for a turn or a flip.
  GdkPixbuf* pixbuf = gdk_pixbuf_apply_embedded_orientation(loaded);
  if (!pixbuf) fail(DecodeExit::failed);
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      (channels != 3 && channels != 4)) {
    fail(DecodeExit::unsupported);
  }
  // No more pixels than were admitted.
  if (!withinBudget(width, height) || static_cast<uint64_t>(width) * height > check.admittedPixels) {
    fail(DecodeExit::tooLarge);
  }
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  packRGB(pixels, width, height, channels, gdk_pixbuf_get_rowstride(pixbuf));
  writeHeader(kDecodeImageTag, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const char alpha = gdk_pixbuf_get_has_alpha(pixbuf) ? 1 : 0;
  if (!writeAll(&alpha, 1) || !writeAll(pixels, static_cast<size_t>(width) * height * 3)) fail(DecodeExit::refused);
  return 0;  // the process ends: no need to free what it holds
}

}  // namespace
}  // namespace zq

int main(int argc, char** argv) { return zq::decodeMain(argc, argv); }
