// Text recognition and dictation through the media module (media_module.h), opened on the first
// call that needs it, once, from any thread. Without the module recognition fails and no
// recogniser is found, the answers of a system without the engines; the reason is logged once.
#pragma once

#include "platform/speech.h"
#include "platform/text_recognizer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zq {

class MediaModule {
 public:
  // The module beside the running executable: <bundle>/bin/<executable> -> <bundle>/lib/zq-media.so.
  static std::string besideExecutable();

  explicit MediaModule(std::string path) : path_(std::move(path)) {}
  MediaModule(const MediaModule&) = delete;
  MediaModule& operator=(const MediaModule&) = delete;

  // The module's symbol, or null when the module or the symbol is missing.
  void* symbol(const char* name);

 private:
  const std::string path_;
  std::once_flag opened_;
  void* handle_ = nullptr;  // never closed: its objects and threads may live until exit
};

class LazyTextRecognizer : public TextRecognizer {
 public:
  explicit LazyTextRecognizer(MediaModule& module) : module_(module) {}
  TextRecognitionResult recognize(const DecodedImage& image, RecognitionLevel level,
                                  const std::optional<std::vector<std::string>>& languages,
                                  std::chrono::steady_clock::time_point deadline) override;

 private:
  TextRecognizer* engine();

  MediaModule& module_;
  std::once_flag made_;
  std::unique_ptr<TextRecognizer> engine_;
};

class LazySpeechService : public SpeechService {
 public:
  LazySpeechService(MediaModule& module, std::string modelRoot, std::function<std::string()> captureSource)
      : module_(module), modelRoot_(std::move(modelRoot)), captureSource_(std::move(captureSource)) {}

  bool authorized() override;
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;
  std::string defaultLocale() override;
  std::unique_ptr<AudioCapture> makeAudioCapture() override;

 private:
  SpeechService* engine();

  MediaModule& module_;
  const std::string modelRoot_;
  const std::function<std::string()> captureSource_;
  std::once_flag made_;
  std::unique_ptr<SpeechService> engine_;
};

}  // namespace zq
