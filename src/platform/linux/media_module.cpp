/*
 * Creates the two engines behind unmangled, exported names that dlsym can find.
 */
#include "platform/linux/media_module.h"

#include "platform/linux/pocketsphinx_speech.h"
#include "platform/linux/tesseract_text_recognizer.h"

extern "C" {

__attribute__((visibility("default"))) zq::TextRecognizer* zq_media_new_text_recognizer() {
  return new zq::TesseractTextRecognizer();
}

__attribute__((visibility("default"))) zq::SpeechService* zq_media_new_speech_service(
    const char* modelRoot, const std::function<std::string()>* captureSource) {
  // The function is copied, so the pointer need only be valid during this call; null becomes an
  // empty function.
  return new zq::PocketSphinxSpeechService(modelRoot, captureSource ? *captureSource : nullptr);
}
}
