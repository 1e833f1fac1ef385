// Speech recognition with PocketSphinx behind the dictation's interfaces. A locale is available
// when a model for it is installed (<model root>/<locale>/ with the acoustic model <locale>/, the
// language model <locale>.lm.bin and the dictionary cmudict-<locale>.dict, the layout of Debian's
// pocketsphinx-en-us); a model of the same language serves other regions. Audio comes from
// GStreamer. Linux has no speech permission: recognition is always authorised.
#pragma once

#include "platform/speech.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zq {

class PocketSphinxSpeechService : public SpeechService {
 public:
  static constexpr const char* kModelRoot = "/usr/share/pocketsphinx/model";

  // `captureSource` yields the GStreamer source description for each new capture.
  PocketSphinxSpeechService(std::string modelRoot, std::function<std::string()> captureSource);

  bool authorized() override { return true; }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;
  std::string defaultLocale() override;
  std::unique_ptr<AudioCapture> makeAudioCapture() override;

  // "en_US.UTF-8" -> "en-US"; "C", "POSIX" and nothing -> "en-US".
  static std::string localeFromPOSIX(const std::string& name);

 private:
  const std::string modelRoot_;
  std::function<std::string()> captureSource_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SpeechRecognizer>> recognizers_;  // by model folder, with their decoders
};

}  // namespace zq
