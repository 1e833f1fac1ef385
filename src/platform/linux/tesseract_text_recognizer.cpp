/*
 * Turns a decoded image into text lines with confidences. recognize() maps the language codes to
 * one "+"-joined set, waits for one of maxConcurrent_ slots, then runs the calling thread's engine
 * for that set, loading it at first use. The slots are shared by the threads that call one
 * recognizer and guarded by mutex_; the engines are thread-local and need no lock. One deadline
 * covers the wait for a slot, the load and the recognition.
 */
#include "platform/linux/tesseract_text_recognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

namespace zq {
namespace {

// The engines of the calling thread, by data path and language set.
struct ThreadEngines {
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines;
  bool openMPLimited = false;
  ~ThreadEngines() {
    for (auto& entry : engines) {
      if (entry.second) entry.second->End();
    }
  }
};

thread_local ThreadEngines threadEngines;

// A null text gives an empty line.
std::string trimLineEnd(const char* text) {
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// A maxConcurrent of 0 means one slot per hardware thread. hardware_concurrency() may itself
// return 0, hence the floor of 1: with no slot every recognition would wait out its deadline.
TesseractTextRecognizer::TesseractTextRecognizer(std::string dataPath, unsigned maxConcurrent)
    : dataPath_(std::move(dataPath)),
      maxConcurrent_(maxConcurrent ? maxConcurrent : std::max(1u, std::thread::hardware_concurrency())) {}

std::optional<std::string> TesseractTextRecognizer::tesseractLanguage(const std::string& code) {
  static const std::map<std::string, std::string> byPrefix = {
      {"zh-Hans", "chi_sim"}, {"zh-CN", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"zh-TW", "chi_tra"}, {"en", "eng"},
      {"ja", "jpn"},          {"ko", "kor"},        {"fr", "fra"},          {"de", "deu"},        {"es", "spa"},
      {"it", "ita"},          {"pt", "por"},        {"ru", "rus"}};
  // The hyphen keeps a match to whole subtags: "zh-Hans-CN" matches "zh-Hans" and "en-US" matches
  // "en", but "eng" and a bare "zh" match nothing.
  for (const auto& [prefix, language] : byPrefix) {
    if (code == prefix || code.starts_with(prefix + "-")) return language;
  }
  return std::nullopt;
}

TextRecognitionResult TesseractTextRecognizer::recognize(const DecodedImage& image, RecognitionLevel level,
                                                         const std::optional<std::vector<std::string>>& languages,
                                                         std::chrono::steady_clock::time_point deadline) {
  TextRecognitionResult result;
  std::string languageSet;
  for (const std::string& code : languages.value_or(std::vector<std::string>{"en-US"})) {
    auto language = tesseractLanguage(code);
    if (!language) {
      result.error = "Unsupported recognition language: " + code;
      return result;
    }
    if (!languageSet.empty()) languageSet += "+";
    languageSet += *language;
  }
  // Reached with a list that is present but empty; an absent list has already become "en-US".
  if (languageSet.empty()) languageSet = "eng";
  // An image without pixels gives an empty result and no error, before a slot is taken.
  if (image.width <= 0 || image.height <= 0) return result;

  // Bounded side by side: every engine costs tens of megabytes.
  std::unique_lock<std::mutex> slot(mutex_);
  if (!slotFreed_.wait_until(slot, deadline, [this] { return running_ < maxConcurrent_; })) {
    result.error = kRecognitionTimedOut;
    return result;
  }
  ++running_;
  slot.unlock();
  // Declared right after the count went up, so every return below gives the slot back and wakes
  // one waiter.
  struct Release {
    TesseractTextRecognizer* self;
    ~Release() {
      std::lock_guard<std::mutex> guard(self->mutex_);
      --self->running_;
      self->slotFreed_.notify_one();
    }
  } release{this};

  ThreadEngines& mine = threadEngines;
  if (!mine.openMPLimited) {
    // No nested thread team: the LSTM's parallel loops run on this thread alone.
    omp_set_max_active_levels(0);
    mine.openMPLimited = true;
  }
  const std::string key = dataPath_ + "\n" + languageSet;
  std::unique_ptr<tesseract::TessBaseAPI>& engine = mine.engines[key];
  if (!engine) {
    auto fresh = std::make_unique<tesseract::TessBaseAPI>();
    if (fresh->Init(dataPath_.empty() ? nullptr : dataPath_.c_str(), languageSet.c_str(), tesseract::OEM_LSTM_ONLY) !=
        0) {
      // `engine` refers to this entry and must not be used after the erase. The next call makes a
      // new entry and tries the load again.
      mine.engines.erase(key);
      result.error = "Language data not installed: " + languageSet;
      return result;
    }
    fresh->SetVariable("debug_file", "/dev/null");
    fresh->SetPageSegMode(tesseract::PSM_AUTO);
    engine = std::move(fresh);
  }
  // Set on each call, because the engine is reused and the previous call may have had the other
  // level.
  engine->SetVariable("tessedit_do_invert", level == RecognitionLevel::accurate ? "1" : "0");
  // The engine stops between words once the deadline has passed (and skips what is left).
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // The time left is rounded up, so 0.4 ms counts as 1 and only a deadline already reached ends
  // here.
  if (left <= 0) {
    result.error = kRecognitionTimedOut;
    return result;
  }
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)));
  monitor.cancel = [](void* until, int) {
    return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(until);
  };
  monitor.cancel_this = &deadline;
  // Three bytes per pixel and no padding between rows: a width of 640 gives a stride of 1920.
  engine->SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
  const int recognized = engine->Recognize(&monitor);
  // Tested before the return code, so a run cut short by the deadline is reported as a timeout and
  // its partial lines are dropped.
  if (std::chrono::steady_clock::now() >= deadline) {
    engine->Clear();
    result.error = kRecognitionTimedOut;
    return result;
  }
  if (recognized != 0) {
    engine->Clear();
    result.error = "Text recognition failed";
    return result;
  }
  std::unique_ptr<tesseract::ResultIterator> lines(engine->GetIterator());
  if (lines) {
    do {
      std::unique_ptr<char[]> text(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string line = trimLineEnd(text.get());
      // In a do-while, continue still evaluates the condition, so Next() moves on past a blank
      // line.
      if (!text || isBlank(line)) continue;
      // Tesseract reports percent: 87 becomes 0.87.
      float confidence = std::clamp(lines->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      result.observations.push_back({std::move(line), confidence});
    } while (lines->Next(tesseract::RIL_TEXTLINE));
  }
  engine->Clear();
  return result;
}

}  // namespace zq
