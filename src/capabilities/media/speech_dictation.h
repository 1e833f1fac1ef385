// Dictation for the page: "speech.start" listens until "speech.stop" answers the text;
// "speech.transcribe" listens for a fixed time (1 to 15 s) and answers the text by itself. Both
// share the recogniser, the capture and the running recognition (the six dictation fields below),
// every access to them under one lock. Starting, stopping and the waits for the end of recognition
// run on background workers; replies come from there.
//
// A capture is never left running without a way to stop it: a second "speech.start" stops the
// dictation it replaces, and a transcription that ends while a dictation runs stops that
// dictation before clearing the fields they share.
//
// Nor does a capture that never starts hold anything up: its start runs on a worker of its own and
// is given up on after kCaptureStartSeconds, with no lock held meanwhile; how many such starts run
// at once is bounded.
#pragma once

#include "platform/speech.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zq {

class PageReplies;

class SpeechDictation {
 public:
  struct Services {
    PageReplies& replies;
    SpeechService& speech;
    // Runs the task on a background worker; false (the task was dropped) when none is free.
    std::function<bool(std::function<void()>)> runInBackground;
    // Sleeps the calling worker (the listening time and the short settling pauses).
    std::function<void(double seconds)> sleep;
  };

  static constexpr const char* kUnauthorized = "语音识别未授权（系统设置 > 隐私与安全性 > 语音识别）";
  static constexpr const char* kUnavailable = "语音识别不可用";
  static constexpr const char* kMicrophoneFailed = "麦克风启动失败: ";
  static constexpr const char* kNotDictating = "当前没有正在进行的听写";
  static constexpr const char* kLocale = "zh-CN";
  static constexpr double kStopWaitSeconds = 8.0;        // for the recognition after speech.stop
  static constexpr double kTranscribeWaitSeconds = 6.0;  // for the recognition after a transcription
  static constexpr double kSettleSeconds = 0.2;          // before the text is answered
  // A capture's start is waited for this long (a little over the capture's own limit), then given
  // up on. At most kMaxPendingCaptureStarts starts are under way at once, counted from the moment
  // each is taken until it returns (given up on or not); a start past them is refused at once, so
  // a burst against a device that never opens holds no more than that many workers.
  static constexpr double kCaptureStartSeconds = 6.0;
  static constexpr int kMaxPendingCaptureStarts = 2;
  static constexpr const char* kCaptureTimedOut = "audio capture did not start in time";
  static constexpr const char* kCaptureNotResponding = "audio capture is not responding";

  explicit SpeechDictation(Services services);
  // Stops whatever still captures. Work in flight ends without replying.
  ~SpeechDictation();
  SpeechDictation(const SpeechDictation&) = delete;
  SpeechDictation& operator=(const SpeechDictation&) = delete;

  void speechStart(const std::string& id);
  void speechStop(const std::string& id);
  void speechTranscribe(const std::string& id, double seconds);

  // The transcription's listening time: `seconds` held to 1..15.
  static double listeningSeconds(double seconds);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zq
