/*
 * Opens the media module when an engine is first needed and stands in for it when it cannot be
 * had. The two lazy classes get their factory function through MediaModule::symbol, create the
 * real engine once and forward calls to it. If the module or symbol is missing, engine() stays
 * null and each method gives its own fallback.
 */
#include "platform/linux/media_module_loader.h"

#include "platform/linux/bundle_lib_path.h"
#include "platform/linux/media_module.h"

#include <dlfcn.h>
#include <glib.h>

namespace zq {

std::string MediaModule::besideExecutable() { return bundleLibPath("zq-media.so"); }

void* MediaModule::symbol(const char* name) {
  // Runs once even when several threads ask together; a failed load is not tried again, so the
  // warning appears once.
  std::call_once(opened_, [this] {
    // RTLD_NOW resolves functions here, so an unresolved one makes the load fail instead of ending
    // the process at a later call. RTLD_LOCAL keeps the module's symbols out of later lookups by
    // other libraries.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* error = ::dlerror();
      g_warning("media module not loaded, text recognition and dictation are unavailable: %s",
                error ? error : path_.c_str());
    }
  });
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

TextRecognizer* LazyTextRecognizer::engine() {
  std::call_once(made_, [this] {
    // Taking the pointer type from the header's declaration keeps this call in step with the
    // module's signature.
    if (auto make =
            reinterpret_cast<decltype(&zq_media_new_text_recognizer)>(module_.symbol("zq_media_new_text_recognizer"))) {
      engine_.reset(make());
    }
  });
  return engine_.get();
}

TextRecognitionResult LazyTextRecognizer::recognize(const DecodedImage& image, RecognitionLevel level,
                                                    const std::optional<std::vector<std::string>>& languages,
                                                    std::chrono::steady_clock::time_point deadline) {
  if (TextRecognizer* recognizer = engine()) return recognizer->recognize(image, level, languages, deadline);
  TextRecognitionResult failed;
  failed.error = "Text recognition failed";
  return failed;
}

SpeechService* LazySpeechService::engine() {
  // A null result is final too: call_once does not run again after a normal return.
  std::call_once(made_, [this] {
    if (auto make =
            reinterpret_cast<decltype(&zq_media_new_speech_service)>(module_.symbol("zq_media_new_speech_service"))) {
      engine_.reset(make(modelRoot_.c_str(), &captureSource_));
    }
  });
  return engine_.get();
}

// Without the engines nothing is refused: there is just no recogniser, as when no model is installed.
bool LazySpeechService::authorized() { return engine() ? engine_->authorized() : true; }

std::shared_ptr<SpeechRecognizer> LazySpeechService::recognizer(const std::string& locale) {
  // Callers must expect null here, as from makeAudioCapture, when there is no engine.
  return engine() ? engine_->recognizer(locale) : nullptr;
}

std::string LazySpeechService::defaultLocale() { return engine() ? engine_->defaultLocale() : "en-US"; }

std::unique_ptr<AudioCapture> LazySpeechService::makeAudioCapture() {
  return engine() ? engine_->makeAudioCapture() : nullptr;
}

}  // namespace zq
