// Text recognition with Tesseract 5 (LSTM engine). Each thread keeps its own engine per language
// set, loaded at its first use there and kept until the thread ends; OpenMP inside the engine is
// held to the calling thread, which is faster than its own thread team when several recognitions
// run side by side. "accurate" also reads light-on-dark text; "fast" skips that second look.
#pragma once

#include "platform/text_recognizer.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace zq {

class TesseractTextRecognizer : public TextRecognizer {
 public:
  // `dataPath`: the tessdata folder; empty for the installed one.
  explicit TesseractTextRecognizer(std::string dataPath = "", unsigned maxConcurrent = 0);

  TextRecognitionResult recognize(const DecodedImage& image, RecognitionLevel level,
                                  const std::optional<std::vector<std::string>>& languages,
                                  std::chrono::steady_clock::time_point deadline) override;

  // "zh-Hans" -> "chi_sim", "en-US" -> "eng"; nullopt for a language without Tesseract data.
  static std::optional<std::string> tesseractLanguage(const std::string& code);

 private:
  const std::string dataPath_;
  const unsigned maxConcurrent_;
  std::mutex mutex_;
  std::condition_variable slotFreed_;
  unsigned running_ = 0;
};

}  // namespace zq
