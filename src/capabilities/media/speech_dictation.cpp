#include "capabilities/media/speech_dictation.h"

#include "support/json.h"

#include "support/page_replies.h"
#include "support/utf8.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace zq {

// One capture feeding one recognition: a dictation's or a transcription's.
struct Listening {
  std::shared_ptr<AudioCapture> capture;
  std::shared_ptr<RecognitionTask> task;
  std::string text;               // the latest transcription
  bool recognitionEnded = false;  // a final result or an error came
  bool halted = false;            // capture stopped and audio ended
  bool captureStarting = false;   // its capture's start has not returned yet
  bool startReturned = false;
  bool startGivenUp = false;  // the start outlasted its wait; its own thread stops what it started
  std::optional<std::string> startFailure;
};

struct SpeechDictation::State {
  explicit State(Services services) : s(std::move(services)) {}

  Services s;
  std::mutex mutex;  // guards the fields below and every Listening's text and flags
  std::condition_variable recognitionEnded;
  std::condition_variable captureStarted;
  int pendingStarts = 0;  // capture starts taken that have not returned yet
  std::mutex startMutex;  // one start's set-up at a time, so a replaced capture is always seen

  // The dictation fields.
  std::shared_ptr<SpeechRecognizer> speechRecognizer;  // never cleared
  std::shared_ptr<Listening> speechEngine;             // the capture started last
  std::shared_ptr<Listening> speechTask;               // cleared when its recognition ends
  std::shared_ptr<Listening> speechRequest;            // the dictation's audio request
  std::string speechFinalText;
  bool speechActive = false;
  std::weak_ptr<Listening> latestDictation;  // whose results speechFinalText follows
};

namespace {

using State = SpeechDictation::State;

// Stops the capture and ends the audio, once. Not under the lock: stopping waits for the
// capture thread. A capture whose start is still under way is stopped by the thread starting it,
// once the start returns: stopping it now would wait for that start.
void halt(State& state, const std::shared_ptr<Listening>& listening) {
  std::shared_ptr<AudioCapture> capture;
  std::shared_ptr<RecognitionTask> task;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!listening || listening->halted) return;
    listening->halted = true;
    if (!listening->captureStarting) capture = listening->capture;
    task = listening->task;
  }
  if (capture) capture->stop();
  if (task) task->endAudio();
}

// Waits until the recognition of `listening` has ended or `seconds` have passed.
void awaitRecognition(State& state, const std::shared_ptr<Listening>& listening, double seconds) {
  std::unique_lock<std::mutex> lock(state.mutex);
  state.recognitionEnded.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return listening->recognitionEnded; });
}

// Steps 1 to 3 of a start: authorisation and a recogniser ("zh-CN", else the user's locale).
std::optional<std::string> prepare(State& state, std::shared_ptr<SpeechRecognizer>& recognizer) {
  SpeechService& speech = state.s.speech;
  if (!speech.authorized()) return std::string(SpeechDictation::kUnauthorized);
  recognizer = speech.recognizer(SpeechDictation::kLocale);
  if (!recognizer) recognizer = speech.recognizer(speech.defaultLocale());
  if (!recognizer || !recognizer->isAvailable()) return std::string(SpeechDictation::kUnavailable);
  return std::nullopt;
}

// Steps 4 to 6: a new capture and recognition, the fields set as the action's kind says.
// Returns the reply's error, or nullopt once the capture may start.
std::optional<std::string> beginListening(const std::shared_ptr<State>& state,
                                          const std::shared_ptr<SpeechRecognizer>& recognizer,
                                          const std::shared_ptr<Listening>& listening, bool dictation) {
  listening->capture = state->s.speech.makeAudioCapture();
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->speechRecognizer = recognizer;
    state->speechEngine = listening;
    if (dictation) {
      state->speechFinalText.clear();
      state->speechRequest = listening;
      state->latestDictation = listening;
    }
  }
  std::weak_ptr<State> weakState = state;
  std::weak_ptr<Listening> weakListening = listening;
  auto task = recognizer->startTask([weakState, weakListening, dictation](RecognitionResult result) {
    auto state = weakState.lock();
    auto self = weakListening.lock();
    if (!state || !self) return;
    std::lock_guard<std::mutex> guard(state->mutex);
    if (!result.error) {
      self->text = result.bestTranscription;
      if (dictation && state->latestDictation.lock() == self) state->speechFinalText = result.bestTranscription;
    }
    if (result.error || result.isFinal) {
      self->recognitionEnded = true;
      if (state->speechTask == self) state->speechTask.reset();
      state->recognitionEnded.notify_all();
    }
  });
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    listening->task = task;
    if (!listening->recognitionEnded && task) state->speechTask = listening;
  }
  if (!task || !listening->capture) {
    halt(*state, listening);
    return std::string(SpeechDictation::kUnavailable);
  }
  return std::nullopt;
}

// Step 7, the capture's start, on a worker of its own, waited for at most kCaptureStartSeconds
// with no lock held: a device that never opens blocks only that worker, and no more than
// kMaxPendingCaptureStarts of them. A start given up on stops
// its capture itself should it return after all. On failure the listening is halted and the
// reply's error returned.
std::optional<std::string> startCapture(const std::shared_ptr<State>& state,
                                        const std::shared_ptr<Listening>& listening) {
  bool refused;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    refused = state->pendingStarts >= SpeechDictation::kMaxPendingCaptureStarts;
    listening->captureStarting = !refused;
    if (!refused) ++state->pendingStarts;
  }
  if (refused) {
    halt(*state, listening);
    return std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureNotResponding;
  }
  bool posted = state->s.runInBackground([state, listening] {
    std::shared_ptr<RecognitionTask> task = listening->task;
    std::optional<std::string> failure =
        listening->capture->start([task](const int16_t* samples, size_t count) { task->appendAudio(samples, count); });
    bool stopNow;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      listening->captureStarting = false;
      listening->startReturned = true;
      listening->startFailure = failure;
      --state->pendingStarts;
      stopNow = !failure && (listening->halted || listening->startGivenUp);
      state->captureStarted.notify_all();
    }
    if (stopNow) listening->capture->stop();
  });
  std::optional<std::string> error;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!posted) {
      listening->captureStarting = false;
      --state->pendingStarts;
      error = SpeechDictation::kUnavailable;
    } else if (!state->captureStarted.wait_for(lock,
                                               std::chrono::duration<double>(SpeechDictation::kCaptureStartSeconds),
                                               [&] { return listening->startReturned; })) {
      listening->startGivenUp = true;
      error = std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureTimedOut;
    } else if (listening->startFailure) {
      error = SpeechDictation::kMicrophoneFailed + *listening->startFailure;
    }
  }
  if (error) halt(*state, listening);  // nothing was captured: the recognition ends at once
  return error;
}

}  // namespace

SpeechDictation::SpeechDictation(Services services) : state_(std::make_shared<State>(std::move(services))) {}

SpeechDictation::~SpeechDictation() {
  std::shared_ptr<Listening> engine, request;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    engine = state_->speechEngine;
    request = state_->speechRequest;
  }
  halt(*state_, engine);
  halt(*state_, request);
}

double SpeechDictation::listeningSeconds(double seconds) {
  if (std::isnan(seconds)) return 1.0;
  return std::clamp(seconds, 1.0, 15.0);
}

void SpeechDictation::speechStart(const std::string& id) {
  std::shared_ptr<State> state = state_;
  bool posted = state->s.runInBackground([weak = std::weak_ptr<State>(state), id] {
    auto state = weak.lock();
    if (!state) return;
    auto listening = std::make_shared<Listening>();
    {
      std::lock_guard<std::mutex> starting(state->startMutex);
      std::shared_ptr<SpeechRecognizer> recognizer;
      if (auto error = prepare(*state, recognizer)) {
        state->s.replies.cb(id, std::nullopt, *error);
        return;
      }
      // The dictation this one replaces stops first; its late result is not taken.
      std::shared_ptr<Listening> replaced;
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        replaced = state->speechRequest;
        state->speechActive = false;
      }
      halt(*state, replaced);
      if (auto error = beginListening(state, recognizer, listening, true)) {
        state->s.replies.cb(id, std::nullopt, *error);
        return;
      }
    }
    if (auto error = startCapture(state, listening)) {
      state->s.replies.cb(id, std::nullopt, *error);
      return;
    }
    bool current;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      // While the capture started, a newer start may have replaced this dictation, or a
      // transcription that ended may have taken the shared fields: either way it stops.
      current = state->speechRequest == listening && state->speechEngine;
      if (current) state->speechActive = true;
    }
    if (!current) halt(*state, listening);
    state->s.replies.cb(id, Json{{"status", "listening"}});
  });
  if (!posted) state->s.replies.cb(id, std::nullopt, std::string(kUnavailable));
}

void SpeechDictation::speechStop(const std::string& id) {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Listening> dictation;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    if (!state->speechActive || !state->speechEngine || !state->speechRequest) {
      state->s.replies.cb(id, std::nullopt, std::string(kNotDictating));
      return;
    }
    state->speechActive = false;
    dictation = state->speechRequest;
  }
  auto finish = [state, dictation, id](bool wait) {
    halt(*state, dictation);
    if (wait) awaitRecognition(*state, dictation, kStopWaitSeconds);
    {
      // Only this dictation's fields: a newer start keeps its own.
      std::lock_guard<std::mutex> guard(state->mutex);
      if (state->speechTask == dictation) state->speechTask.reset();
      if (state->speechRequest == dictation) state->speechRequest.reset();
      if (state->speechEngine == dictation) state->speechEngine.reset();
    }
    if (wait) state->s.sleep(kSettleSeconds);
    std::string text;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      text = state->latestDictation.lock() == dictation ? state->speechFinalText : dictation->text;
    }
    state->s.replies.cb(id, Json{{"text", trimWhiteSpace(text)}});
  };
  // Without a worker the capture still stops; the text known now is the answer.
  if (!state->s.runInBackground([finish] { finish(true); })) finish(false);
}

void SpeechDictation::speechTranscribe(const std::string& id, double seconds) {
  std::shared_ptr<State> state = state_;
  bool posted = state->s.runInBackground([weak = std::weak_ptr<State>(state), id, seconds] {
    std::shared_ptr<Listening> listening = std::make_shared<Listening>();
    {
      auto state = weak.lock();
      if (!state) return;
      std::optional<std::string> error;
      {
        std::lock_guard<std::mutex> starting(state->startMutex);
        std::shared_ptr<SpeechRecognizer> recognizer;
        error = prepare(*state, recognizer);
        if (!error) error = beginListening(state, recognizer, listening, false);
      }
      if (!error) error = startCapture(state, listening);
      if (error) {
        state->s.replies.cb(id, std::nullopt, *error);
        return;
      }
    }
    if (auto state = weak.lock()) state->s.sleep(listeningSeconds(seconds));
    auto state = weak.lock();
    if (!state) return;  // the owner is gone: no reply
    halt(*state, listening);
    awaitRecognition(*state, listening, kTranscribeWaitSeconds);
    state->s.sleep(kSettleSeconds);
    std::shared_ptr<Listening> dictation;
    std::string text;
    {
      // Against the starts, so a dictation starting now is either seen here or keeps its fields.
      std::lock_guard<std::mutex> starting(state->startMutex);
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        // The task and engine fields are shared with a dictation: one running now loses them, so
        // it is stopped rather than left capturing.
        if (state->speechActive) {
          dictation = state->speechRequest;
          state->speechActive = false;
        }
        state->speechTask.reset();
        state->speechEngine.reset();
        text = trimWhiteSpace(listening->text);
      }
      halt(*state, dictation);
    }
    state->s.replies.cb(id, Json{{"text", text}});
  });
  if (!posted) state->s.replies.cb(id, std::nullopt, std::string(kUnavailable));
}

}  // namespace zq
