// Speech recognition and audio capture as the dictation actions see them. platform/linux
// recognises with PocketSphinx and captures through GStreamer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

// Audio is 16 kHz mono signed 16-bit samples throughout.
constexpr int kSpeechSampleRate = 16000;

// Capture from the default input device.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  using SampleSink = std::function<void(const int16_t* samples, size_t count)>;
  // Starts capturing; `sink` then gets every buffer, on the capture's own thread. Returns the
  // failure's description when capture cannot start. Blocking; not on the main thread.
  virtual std::optional<std::string> start(SampleSink sink) = 0;
  // Stops capturing; once it returns the sink is not called again. Idempotent. Blocking; not on
  // the main thread.
  virtual void stop() = 0;
};

// One recognition over appended audio. It reports once, after endAudio() or a failure.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void appendAudio(const int16_t* samples, size_t count) = 0;  // any thread
  virtual void endAudio() = 0;                                         // returns at once; idempotent
};

struct RecognitionResult {
  std::string bestTranscription;
  bool isFinal = false;
  std::optional<std::string> error;  // the recogniser's description; the text is then empty
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  // Starts a task. `handler` runs on a thread of the recogniser's own, never inside a call made
  // on the task. Blocking (it may load a model); not on the main thread.
  virtual std::shared_ptr<RecognitionTask> startTask(std::function<void(RecognitionResult)> handler) = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // Whether the user allows speech recognition.
  virtual bool authorized() = 0;
  // The recogniser for a BCP 47 locale ("zh-CN", "en-US"), or null when the system has none.
  virtual std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
  // The user's default locale as a BCP 47 code.
  virtual std::string defaultLocale() = 0;
  // A new capture from the default input device.
  virtual std::unique_ptr<AudioCapture> makeAudioCapture() = 0;
};

}  // namespace zq
