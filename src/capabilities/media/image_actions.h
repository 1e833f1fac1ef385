// The image actions of the bridge: "image.extractText" reads the text in an image, trying up to
// four recognition settings until one finds text; "image.compress" re-encodes an image as JPEG
// beside it, as "<name>_compressed.jpg". Decoding, recognition and encoding take seconds, so both
// run on the background workers and reply from there.
#pragma once

#include "platform/image_codec.h"
#include "platform/text_recognizer.h"
#include "support/json_fwd.h"
#include "support/memory_budget.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class PageReplies;

// The memory that image actions running side by side may take together. Each action's share is
// its image's pixels times what it holds of each (below), taken once the header is read and before
// any pixel is decoded; actions that do not fit wait their turn. An action alone may take more
// (the largest image read for its text): it then runs with nothing beside it.
constexpr uint64_t kImageMemoryBudget = uint64_t{2} << 30;
// Held for each pixel while an image is decoded and used: the decoder's pixels (four bytes with
// transparency), ours (three) and a byte to spare.
constexpr uint64_t kDecodeBytesPerPixel = 8;
// Held in addition for each pixel while its text is read: the engine's copies of the image (colour,
// grey, black and white) and its working data, up to 21 bytes a pixel on a page of noise.
constexpr uint64_t kRecognitionBytesPerPixel = 16;
// How long an action waits for its share before it gives up with its load error.
constexpr std::chrono::milliseconds kImageMemoryWait{60000};
// Reading the text of one image, every pass together, stops after this long with the recogniser's
// time-out error. A full page of dense Chinese text takes 10 to 20 s.
constexpr std::chrono::milliseconds kRecognitionDeadline{60000};

// The outcome of one recognition pass.
struct RecognitionOutcome {
  std::string text;  // the lines joined with "\n"
  int lineCount = 0;
  float confidence = 0;
  std::optional<std::string> error;  // never empty when present
};

class ImageActions {
 public:
  struct Services {
    PageReplies& replies;
    ImageCodec& codec;
    TextRecognizer& recognizer;
    // Runs the task on a background worker; false (the task was dropped) when none is free.
    std::function<bool(std::function<void()>)> runInBackground;
    uint64_t memoryBudget = kImageMemoryBudget;
    std::chrono::milliseconds memoryWait = kImageMemoryWait;
    std::chrono::milliseconds recognitionDeadline = kRecognitionDeadline;
  };

  explicit ImageActions(Services services);

  // "image.extractText" {path}. Replies later, from a worker. The services must outlive the work.
  void extractText(const std::string& id, const Json& params);
  // "image.compress" {path, quality}. Replies later, from a worker.
  void compressImg(const std::string& id, const Json& params);

  // One recognition pass with the given level and languages (absent: the recogniser's default),
  // stopped at `deadline`.
  RecognitionOutcome recognizeText(const DecodedImage& image, RecognitionLevel level,
                                   const std::optional<std::vector<std::string>>& languages,
                                   std::chrono::steady_clock::time_point deadline);

  // The memory shared by the actions (for tests: what is held now).
  MemoryBudget& memory() { return memory_; }

  // "/a/photo.png" -> "/a/photo_compressed.jpg": the last extension of the last component goes.
  static std::string compressedPath(const std::string& path);
  // The compression factor (0 smallest .. 1 best) as a JPEG quality 0..100.
  static int jpegQuality(double factor);
  // The byte count of the image as an uncompressed TIFF (8-bit samples, RGB or RGBA, one strip).
  static uint64_t uncompressedTiffSize(int width, int height, bool hasAlpha);

 private:
  // What an action answers; worked out with the image and its memory share gone before the reply,
  // so nothing of this object is touched once the page (or whoever ends it) has the answer.
  struct Answer;
  Answer extractTextFrom(const std::string& path);
  Answer compressFile(const std::string& path, double quality);
  // Loads the image once `bytesPerPixel` times its pixels fit in the budget; `grant` keeps that
  // share until the caller is done with the image.
  ImageLoad loadWithin(const std::string& path, uint64_t bytesPerPixel, MemoryBudget::Grant& grant);

  Services s_;
  MemoryBudget memory_;
};

}  // namespace zq
