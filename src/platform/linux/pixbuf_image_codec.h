// Image files through gdk-pixbuf, decoded in a process of their own (zq-image-decode, beside the
// media module in the bundle's lib/) so that a decode is stopped at its deadline or its memory
// limit and everything it took goes with it. Only the formats of platform/image_format.h are
// decoded, each by its own loader; the result is upright. JPEG is written here, by gdk-pixbuf's
// encoder.
#pragma once

#include "platform/image_codec.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace zq {

// A decode that has not given its pixels within this wall time is stopped. The largest accepted
// image (a 16384 x 8192 PNG) takes 2 to 6 s here and 17 s on a machine loaded ten times past its
// cores; a progressive JPEG with thousands of scans or a file still being written would go on for
// minutes.
constexpr std::chrono::milliseconds kDecodeDeadline{30000};
// The decoding process's address space: the largest accepted image as four bytes a pixel twice (a
// turned photo needs a second buffer), its file when a loader keeps it whole (TIFF), and the
// libraries.
constexpr uint64_t kDecodeMemoryLimit = uint64_t{2} << 30;
// Its processor time, should its wall deadline ever not be enforced: decoders may use several
// threads, so this is above the deadline.
constexpr uint64_t kDecodeCpuSeconds = 60;

struct DecodeLimits {
  std::chrono::milliseconds deadline = kDecodeDeadline;
  uint64_t memoryBytes = kDecodeMemoryLimit;
  uint64_t cpuSeconds = kDecodeCpuSeconds;
  uint64_t fileBytes = kMaxImageFileBytes;
};

class PixbufImageCodec : public ImageCodec {
 public:
  // The decoder beside the running executable: <bundle>/bin/<executable> -> <bundle>/lib/zq-image-decode.
  static std::string decoderBesideExecutable();

  explicit PixbufImageCodec(std::string decoderPath = decoderBesideExecutable(), DecodeLimits limits = {})
      : decoderPath_(std::move(decoderPath)), limits_(limits) {}

  ImageLoad load(const std::string& path, const ImageAdmission& admit) override;
  std::optional<std::string> encodeJPEG(const DecodedImage& image, int quality) override;

 private:
  const std::string decoderPath_;
  const DecodeLimits limits_;
};

}  // namespace zq
