// The entry points of the media module (bundle/lib/zq-media.so): text recognition with Tesseract
// and dictation with PocketSphinx and GStreamer. The host opens it on first use
// (media_module_loader.h), so those libraries are neither loaded nor relocated at start-up. The
// objects are the host's to delete; the module stays open until the process ends.
#pragma once

#include "platform/speech.h"
#include "platform/text_recognizer.h"

#include <functional>
#include <string>

extern "C" {
zq::TextRecognizer* zq_media_new_text_recognizer();
// `captureSource` yields the GStreamer source description for each new capture (empty: the default
// input device).
zq::SpeechService* zq_media_new_speech_service(const char* modelRoot,
                                               const std::function<std::string()>* captureSource);
}
