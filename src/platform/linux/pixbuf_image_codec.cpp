/*
 * Decodes an image file by running a separate program for it and talking to it over two pipes.
 * load first reads a header with the image's size, asks the caller to admit that many pixels, and
 * sends one byte to let the program go on. It then reads a second header, an alpha byte, the RGB
 * bytes and the end of the stream, and last the exit status, which can still turn the result into
 * a failure. One deadline covers all the reads, and Decoder's destructor cleans up on every
 * return. encodeJPEG is independent of this and runs in the calling process.
 */
#include "platform/linux/pixbuf_image_codec.h"

#include "platform/linux/bundle_lib_path.h"
#include "platform/linux/image_decode_protocol.h"
#include "support/spawn.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

enum class Read { done, ended, late, failed };

// Reads exactly `size` bytes unless the stream ends, `deadline` passes or reading fails.
Read readFully(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left becomes a wait of
    // 1, while rounding down would give 0 and report late too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::late;
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (polled < 0 && errno != EINTR) return Read::failed;
    // A timeout or an interrupted wait goes round again, so the time left is worked out afresh; a
    // wait capped at 60000 ms thus doesn't end a longer deadline.
    if (polled <= 0) continue;
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Read::failed;
    // The stream may end after part of the data has been stored, so the buffer is complete only on
    // done.
    if (n == 0) return Read::ended;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return Read::done;
}

// Translates a wait status, not a bare exit code. Death by SIGXCPU, the signal for used-up
// processor time, counts as a deadline; other signals and unlisted exit codes become failed.
ImageLoadFailure failureOfExit(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ImageLoadFailure::none;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGXCPU ? ImageLoadFailure::deadline : ImageLoadFailure::failed;
  if (!WIFEXITED(status)) return ImageLoadFailure::failed;
  switch (static_cast<DecodeExit>(WEXITSTATUS(status))) {
    case DecodeExit::unreadable: return ImageLoadFailure::unreadable;
    case DecodeExit::unsupported: return ImageLoadFailure::unsupported;
    case DecodeExit::tooLarge: return ImageLoadFailure::tooLarge;
    case DecodeExit::refused: return ImageLoadFailure::refused;
    default: return ImageLoadFailure::failed;
  }
}

// One decoding process: stopped and reaped when this goes, whatever it was doing.
class Decoder {
 public:
  // If a pipe can't be made, pid_ stays -1 and started() is false, so callers must check that
  // before using the other methods.
  Decoder(const std::string& program, const std::string& path, const DecodeLimits& limits) {
    int control[2], output[2];
    if (!makePipe(control)) return;
    if (!makePipe(output)) {
      ::close(control[0]);
      ::close(control[1]);
      return;
    }
    SpawnRequest request;
    request.program = program;
    request.args = {program,
                    path,
                    std::to_string(limits.memoryBytes),
                    std::to_string(limits.cpuSeconds),
                    std::to_string(limits.fileBytes),
                    std::to_string(::getpid())};
    request.stdinFd = control[0];
    request.stdoutFd = output[1];
    request.stderrFd = -2;
    // The child's pipe ends are closed here once it has been spawned. Were output[1] kept open,
    // this process would itself count as a writer and load would never see the stream end.
    pid_ = spawnProcess(request).pid;
    ::close(control[0]);
    ::close(output[1]);
    control_ = control[1];
    output_ = output[0];
  }
  ~Decoder() {
    if (control_ >= 0) ::close(control_);
    if (output_ >= 0) ::close(output_);
    // A reaped process's id may already belong to another process, so the kill is only for a child
    // not yet waited for.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitForChild(pid_);
    }
  }
  bool started() const { return pid_ > 0; }
  int output() const { return output_; }
  bool letGo() {
    const char go = 1;
    return ::write(control_, &go, 1) == 1;
  }
  // Why its output ended early: its own exit status once it has gone, or the deadline.
  ImageLoadFailure outcome(Read read) {
    // These two answers don't wait for the child, which may still be running; the destructor kills
    // it.
    if (read == Read::late) return ImageLoadFailure::deadline;
    if (read == Read::failed) return ImageLoadFailure::failed;
    return exitFailure();
  }
  // Blocks until the child has gone and collects its status, which can be had only once; reaped_
  // tells the destructor so.
  ImageLoadFailure exitFailure() {
    int status = waitForChild(pid_);
    reaped_ = true;
    return status == -1 ? ImageLoadFailure::failed : failureOfExit(status);
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1, output_ = -1;
  bool reaped_ = false;
};

ImageLoad failed(ImageLoadFailure failure) { return ImageLoad{std::nullopt, failure}; }

}  // namespace

std::string PixbufImageCodec::decoderBesideExecutable() { return bundleLibPath("zq-image-decode"); }

ImageLoad PixbufImageCodec::load(const std::string& path, const ImageAdmission& admit) {
  Decoder decoder(decoderPath_, path, limits_);
  if (!decoder.started()) return failed(ImageLoadFailure::failed);
  auto deadline = Clock::now() + limits_.deadline;
  DecodeMessageHeader size{};
  Read read = readFully(decoder.output(), &size, sizeof size, deadline);
  if (read != Read::done) return failed(decoder.outcome(read));
  // Widened before multiplying: 65536 x 65536 gives 4294967296 here, where 32-bit arithmetic would
  // wrap to 0.
  const uint64_t pixels = uint64_t{size.width} * size.height;
  if (size.tag != kDecodeSizeTag || pixels == 0 || pixels > kMaxImagePixels) return failed(ImageLoadFailure::failed);
  // The wait for admission is not the decode's: the deadline stands still meanwhile.
  const auto asked = Clock::now();
  if (admit && !admit(pixels)) return failed(ImageLoadFailure::refused);
  // If admission took 5 s, the deadline moves 5 s later.
  deadline += Clock::now() - asked;
  if (!decoder.letGo()) return failed(decoder.exitFailure());

  DecodeMessageHeader decoded{};
  char alpha = 0;
  read = readFully(decoder.output(), &decoded, sizeof decoded, deadline);
  if (read == Read::done) read = readFully(decoder.output(), &alpha, 1, deadline);
  if (read != Read::done) return failed(decoder.outcome(read));
  const uint64_t decodedPixels = uint64_t{decoded.width} * decoded.height;
  // Only the product is compared, so an admitted 4000 x 3000 image may arrive turned as 3000 x
  // 4000, but never with more pixels than were admitted.
  if (decoded.tag != kDecodeImageTag || decodedPixels == 0 || decodedPixels > pixels) {
    return failed(ImageLoadFailure::failed);
  }
  DecodedImage image;
  image.width = static_cast<int>(decoded.width);
  image.height = static_cast<int>(decoded.height);
  image.hasAlpha = alpha != 0;
  // Three bytes a pixel with no padding between rows: 4000 x 3000 needs 36000000 bytes.
  const size_t bytes = static_cast<size_t>(decodedPixels) * 3;
  image.rgb = PixelBytes(new unsigned char[bytes], bytes, [](unsigned char* data) { delete[] data; });
  read = readFully(decoder.output(), image.rgb.data(), bytes, deadline);
  if (read != Read::done) return failed(decoder.outcome(read));
  // Its output ends as it exits: only then is its status waited for.
  char more = 0;
  // One byte beyond the pixels is asked for in order to meet the end; getting one means the output
  // is longer than its header announced, and the load fails.
  read = readFully(decoder.output(), &more, 1, deadline);
  if (read != Read::ended) return failed(read == Read::late ? ImageLoadFailure::deadline : ImageLoadFailure::failed);
  if (ImageLoadFailure exit = decoder.exitFailure(); exit != ImageLoadFailure::none) return failed(exit);
  return ImageLoad{std::move(image), ImageLoadFailure::none};
}

std::optional<std::string> PixbufImageCodec::encodeJPEG(const DecodedImage& image, int quality) {
  // The encoder will read height rows of width * 3 bytes straight from this buffer, so a shorter
  // one is turned away first.
  if (image.width <= 0 || image.height <= 0 || image.rgb.size() < static_cast<size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  // The pixels are only read: the wrapper borrows them without a copy.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<unsigned char*>(image.rgb.data()), GDK_COLORSPACE_RGB, FALSE,
                                               8, image.width, image.height, image.width * 3, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  // The encoder takes its options as text; a quality of 150 is passed as "100".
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
  // Copied by length, since JPEG data contains zero bytes, before the library's buffer is freed.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace zq
