/*
 * Answers two image requests, reading text from a picture and writing a smaller JPEG beside it.
 * Each checks its parameters at once, then hands the work to a background run that loads the image
 * within a shared memory budget, builds an `Answer` and sends it under the request's id. A run
 * that cannot be started is answered on the spot. Runs capture `this`, so the object must outlive
 * them.
 */
#include "capabilities/media/image_actions.h"

#include "support/json.h"

#include "platform/image_codec.h"
#include "support/expand_path.h"
#include "support/file_ops.h"
#include "support/free_memory.h"
#include "support/page_replies.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zq {
namespace {

struct Pass {
  RecognitionLevel level;
  std::optional<std::vector<std::string>> languages;
  const char* mode;
};

// Tried in this order until one yields text, so the accurate pass comes first and the one that
// names no languages is the last resort.
const std::vector<Pass>& recognitionPasses() {
  static const std::vector<Pass> passes = {
      {RecognitionLevel::accurate, std::vector<std::string>{"zh-Hans", "en-US"}, "accurate"},
      {RecognitionLevel::fast, std::vector<std::string>{"zh-Hans", "en-US"}, "fast"},
      {RecognitionLevel::fast, std::vector<std::string>{"en-US"}, "fast-en"},
      {RecognitionLevel::fast, std::nullopt, "fast-default"},
  };
  return passes;
}

// A single-precision value as JSON writes it: its shortest decimal form (0.95, not 0.949999988).
double shortestDouble(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return value;
  // `to_chars` writes no terminator, hence the string built up to `end`.
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

}  // namespace

// The functions here fill exactly one of the two: data on success, error otherwise.
struct ImageActions::Answer {
  std::optional<Json> data;
  std::optional<std::string> error;
};

// `services` has been moved from by the time the budget is read, so it comes from `s_`, which must
// therefore be declared before `memory_`.
ImageActions::ImageActions(Services services) : s_(std::move(services)), memory_(s_.memoryBudget) {}

// The codec reports the pixel count through the callback, which reserves memory for it, waiting up
// to `memoryWait`, and answers false when none is granted. The grant passes to the caller, who
// must keep it as long as the image is in use.
ImageLoad ImageActions::loadWithin(const std::string& path, uint64_t bytesPerPixel, MemoryBudget::Grant& grant) {
  return s_.codec.load(path, [&](uint64_t pixels) {
    auto taken = memory_.acquire(pixels * bytesPerPixel, s_.memoryWait);
    if (!taken) return false;
    grant = std::move(*taken);
    return true;
  });
}

void ImageActions::extractText(const std::string& id, const Json& params) {
  auto path = jsonString(params, "path");
  if (!path) {
    s_.replies.cb(id, std::nullopt, std::string("缺少path"));
    return;
  }
  std::string expanded = expandPath(*path);
  // The image and the recognition's memory are freed by the time the run returns; the heap gives
  // them back to the system then rather than keeping them for this worker.
  if (!s_.runInBackground([this, id, expanded] {
        Answer answer = extractTextFrom(expanded);
        s_.replies.cb(id, std::move(answer.data), std::move(answer.error));
        returnFreeMemory();
      })) {
    s_.replies.cb(id, std::nullopt, std::string("图片加载失败"));
  }
}

ImageActions::Answer ImageActions::extractTextFrom(const std::string& path) {
  // Declared before the image and so destroyed after it: the grant outlives the pixels it accounts
  // for.
  MemoryBudget::Grant grant;
  std::optional<DecodedImage> image = loadWithin(path, kDecodeBytesPerPixel + kRecognitionBytesPerPixel, grant).image;
  if (!image) return {std::nullopt, std::string("图片加载失败")};
  // Taken after loading, so waiting for memory uses up none of it; all passes share this one
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + s_.recognitionDeadline;
  RecognitionOutcome outcome;
  std::string mode;
  for (const Pass& pass : recognitionPasses()) {
    // Each pass overwrites the last outcome, so an earlier pass's error disappears when a later
    // one runs without error.
    outcome = recognizeText(*image, pass.level, pass.languages, deadline);
    mode = pass.mode;
    // Past the deadline no further pass starts: the time-out is the answer.
    if (!outcome.text.empty() || outcome.error == kRecognitionTimedOut) break;
  }
  // No text and no error is a success with empty text, under the last pass's mode.
  if (outcome.text.empty() && outcome.error) return {std::nullopt, *outcome.error};
  return {Json{{"text", outcome.text},
               {"lineCount", outcome.lineCount},
               {"confidence", shortestDouble(outcome.confidence)},
               {"mode", mode}},
          std::nullopt};
}

RecognitionOutcome ImageActions::recognizeText(const DecodedImage& image, RecognitionLevel level,
                                               const std::optional<std::vector<std::string>>& languages,
                                               std::chrono::steady_clock::time_point deadline) {
  RecognitionOutcome outcome;
  TextRecognitionResult result = s_.recognizer.recognize(image, level, languages, deadline);
  if (result.error) {
    // An empty message is not recorded as an error; the pass then counts as having found nothing.
    if (!result.error->empty()) outcome.error = result.error;
    return outcome;
  }
  // Every observation counts towards the line count and the mean; only those with a candidate
  // give text.
  std::string text;
  bool first = true;
  double sum = 0;
  for (const TextObservation& observation : result.observations) {
    if (!observation.candidate) continue;
    // The flag, not `text.empty()`, decides: an empty first candidate still gets its line feed.
    if (!first) text += "\n";
    text += *observation.candidate;
    first = false;
    sum += observation.confidence;
  }
  outcome.text = std::move(text);
  outcome.lineCount = static_cast<int>(result.observations.size());
  // Three observations, two with candidates at 0.9 and 0.6, give two lines of text, a line count
  // of 3 and a confidence of 1.5 / 3 = 0.5.
  outcome.confidence = result.observations.empty() ? 0.0f : static_cast<float>(sum / result.observations.size());
  return outcome;
}

void ImageActions::compressImg(const std::string& id, const Json& params) {
  auto path = jsonString(params, "path");
  auto quality = jsonNumber(params, "quality");
  if (!path || !quality) {
    s_.replies.cb(id, std::nullopt, std::string("缺少path/quality"));
    return;
  }
  std::string expanded = expandPath(*path);
  double factor = *quality;
  if (!s_.runInBackground([this, id, expanded, factor] {
        Answer answer = compressFile(expanded, factor);
        s_.replies.cb(id, std::move(answer.data), std::move(answer.error));
        returnFreeMemory();
      })) {
    s_.replies.cb(id, std::nullopt, std::string("压缩失败"));
  }
}

ImageActions::Answer ImageActions::compressFile(const std::string& path, double quality) {
  MemoryBudget::Grant grant;
  std::optional<DecodedImage> image = loadWithin(path, kDecodeBytesPerPixel, grant).image;
  std::optional<std::string> jpeg;
  if (image) jpeg = s_.codec.encodeJPEG(*image, jpegQuality(quality));
  // An image that did not load ends here too, with the same answer as a failed encoding.
  if (!jpeg) return {std::nullopt, std::string("压缩失败")};
  std::string output = compressedPath(path);
  if (int err = fileops::writeFileReplacing(output, *jpeg)) return {std::nullopt, fileops::describeError(err)};
  // `originalSize` is computed from the dimensions as an uncompressed TIFF; it is not the size of
  // the source file.
  return {Json{{"outputPath", output},
               {"originalSize", uncompressedTiffSize(image->width, image->height, image->hasAlpha)},
               {"compressedSize", jpeg->size()}},
          std::nullopt};
}

std::string ImageActions::compressedPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot counts only within the file name: "/a.b/photo" becomes "/a.b/photo_compressed.jpg", and
  // "/a/p.png" becomes "/a/p_compressed.jpg".
  std::string stem = dot != std::string::npos && dot >= nameStart ? path.substr(0, dot) : path;
  return stem + "_compressed.jpg";
}

int ImageActions::jpegQuality(double factor) {
  // Handled before the clamp, which would let NaN through to the rounding. NaN and minus infinity
  // give 0, plus infinity 100.
  if (!std::isfinite(factor)) return factor > 0 ? 100 : 0;
  return static_cast<int>(std::lround(std::clamp(factor, 0.0, 1.0) * 100.0));
}

// 100 x 50 without alpha: 8 + 15000 + 126 + 6 = 15140 bytes; with alpha: 8 + 20000 + 138 + 8 =
// 20154.
uint64_t ImageActions::uncompressedTiffSize(int width, int height, bool hasAlpha) {
  // Header, the pixels, one directory (ten tags, an eleventh naming the alpha sample) and the
  // bits-per-sample array it points to.
  const uint64_t samples = hasAlpha ? 4 : 3;
  const uint64_t tags = hasAlpha ? 11 : 10;
  const uint64_t header = 8, directory = 2 + tags * 12 + 4, bitsPerSample = samples * 2;
  // Widened before multiplying, so large dimensions do not overflow int; negative ones count as 0.
  return header + static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0)) * samples +
         directory + bitsPerSample;
}

}  // namespace zq
