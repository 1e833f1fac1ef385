// The image actions of the bridge: "image.extractText" reads the text in an image, trying up to
// four recognition settings until one finds text; "image.compress" re-encodes an image as JPEG
// beside it, as "<name>_compressed.jpg". Decoding, recognition and encoding take seconds, so both
// run on the background workers and reply from there.
#pragma once

#include "platform/text_recognizer.h"
#include "support/json_fwd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class ImageCodec;
class PageReplies;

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
  };

  explicit ImageActions(Services services);

  // "image.extractText" {path}. Replies later, from a worker. The services must outlive the work.
  void extractText(const std::string& id, const Json& params);
  // "image.compress" {path, quality}. Replies later, from a worker.
  void compressImg(const std::string& id, const Json& params);

  // One recognition pass with the given level and languages (absent: the recogniser's default).
  RecognitionOutcome recognizeText(const DecodedImage& image, RecognitionLevel level,
                                   const std::optional<std::vector<std::string>>& languages);

  // "/a/photo.png" -> "/a/photo_compressed.jpg": the last extension of the last component goes.
  static std::string compressedPath(const std::string& path);
  // The compression factor (0 smallest .. 1 best) as a JPEG quality 0..100.
  static int jpegQuality(double factor);
  // The byte count of the image as an uncompressed TIFF (8-bit samples, RGB or RGBA, one strip).
  static uint64_t uncompressedTiffSize(int width, int height, bool hasAlpha);

 private:
  void runExtractText(const std::string& id, const std::string& path);
  void runCompress(const std::string& id, const std::string& path, double quality);

  Services s_;
};

}  // namespace zq
