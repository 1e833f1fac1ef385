// Text recognition in images as the core sees it: one pass of a recogniser over an image, giving
// the text lines it found. platform/linux recognises with Tesseract.
#pragma once

#include "platform/image_codec.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zq {

enum class RecognitionLevel { accurate, fast };

// One recognised line: its best candidate (absent when the recogniser offers none) and that
// candidate's confidence, 0 to 1.
struct TextObservation {
  std::optional<std::string> candidate;
  float confidence = 0;
};

struct TextRecognitionResult {
  std::vector<TextObservation> observations;  // in reading order
  std::optional<std::string> error;           // the recogniser's description of a failure
};

// The error of a recognition stopped at its deadline.
inline constexpr const char* kRecognitionTimedOut = "Text recognition timed out";

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Recognises the image synchronously. `languages` are BCP 47 codes such as "zh-Hans" and
  // "en-US", in order of preference; absent means the recogniser's default. Once `deadline` has
  // passed the work stops and the result is the error kRecognitionTimedOut. Any thread; several
  // threads may recognise at once.
  virtual TextRecognitionResult recognize(const DecodedImage& image, RecognitionLevel level,
                                          const std::optional<std::vector<std::string>>& languages,
                                          std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace zq
