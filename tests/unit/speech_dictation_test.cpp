#include "capabilities/media/speech_dictation.h"
#include "reply_collector.h"
#include "support/action_table.h"
#include "support/background_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace zq {
namespace {

using testing::ReplyCollector;

// One capture: whether it runs, and the sink to feed it through.
struct CaptureRecord {
  std::mutex mutex;
  AudioCapture::SampleSink sink;
  bool running = false;
  std::atomic<int> stops{0};  // read by the test without the lock
  std::condition_variable released;
  bool hangs = false;               // start() waits until released
  std::atomic<bool> opened{false};  // start() was called
};

class FakeCapture : public AudioCapture {
 public:
  FakeCapture(std::shared_ptr<CaptureRecord> record, std::optional<std::string> failure)
      : record_(std::move(record)), failure_(std::move(failure)) {}
  std::optional<std::string> start(SampleSink sink) override {
    record_->opened = true;
    if (failure_) return failure_;
    std::unique_lock<std::mutex> guard(record_->mutex);
    record_->released.wait(guard, [this] { return !record_->hangs; });
    record_->sink = std::move(sink);
    record_->running = true;
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard<std::mutex> guard(record_->mutex);
    record_->running = false;
    record_->sink = nullptr;
    ++record_->stops;
  }

 private:
  std::shared_ptr<CaptureRecord> record_;
  std::optional<std::string> failure_;
};

// Hears "words" for every buffer appended, and answers what it heard once the audio ends (after
// `delay`), from a thread of its own.
class FakeTask : public RecognitionTask {
 public:
  FakeTask(std::function<void(RecognitionResult)> handler, std::string heard, double delay)
      : handler_(std::move(handler)), heard_(std::move(heard)), delay_(delay) {}
  void appendAudio(const int16_t*, size_t count) override { samples += count; }
  void endAudio() override {
    if (ended.exchange(true)) return;
    std::string text = samples > 0 ? heard_ : "";
    std::thread([handler = handler_, text, delay = delay_, answered = answered_] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      handler({text, true, std::nullopt});
      *answered = true;
    }).detach();
  }
  // The handler has returned with what was heard.
  bool answered() const { return *answered_; }
  std::atomic<size_t> samples{0};
  std::atomic<bool> ended{false};

 private:
  std::function<void(RecognitionResult)> handler_;
  std::string heard_;
  double delay_;
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
};

class FakeRecognizer : public SpeechRecognizer {
 public:
  bool isAvailable() override { return available; }
  std::shared_ptr<RecognitionTask> startTask(std::function<void(RecognitionResult)> handler) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto task = std::make_shared<FakeTask>(std::move(handler), nextHeard, delay);
    tasks.push_back(task);
    return task;
  }
  std::mutex mutex;
  bool available = true;
  std::string nextHeard = "  hello world \n";
  double delay = 0.05;
  std::vector<std::shared_ptr<FakeTask>> tasks;
};

class FakeSpeechService : public SpeechService {
 public:
  bool authorized() override { return allowed; }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    std::lock_guard<std::mutex> guard(mutex);
    asked.push_back(locale);
    auto it = recognizers.find(locale);
    return it == recognizers.end() ? nullptr : it->second;
  }
  std::string defaultLocale() override { return userLocale; }
  std::unique_ptr<AudioCapture> makeAudioCapture() override {
    std::lock_guard<std::mutex> guard(mutex);
    captures.push_back(std::make_shared<CaptureRecord>());
    captures.back()->hangs = captureHangs;
    return std::make_unique<FakeCapture>(captures.back(), captureFailure);
  }
  // Lets every hanging start return.
  void releaseHangingStarts() {
    std::lock_guard<std::mutex> guard(mutex);
    captureHangs = false;
    for (auto& capture : captures) {
      std::lock_guard<std::mutex> hold(capture->mutex);
      capture->hangs = false;
      capture->released.notify_all();
    }
  }
  // How many captures had their start called.
  size_t opened() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::count_if(captures.begin(), captures.end(), [](const auto& c) { return c->opened.load(); });
  }
  std::shared_ptr<CaptureRecord> capture(size_t i) {
    std::lock_guard<std::mutex> guard(mutex);
    return i < captures.size() ? captures[i] : nullptr;
  }

  std::mutex mutex;
  bool allowed = true;
  std::map<std::string, std::shared_ptr<SpeechRecognizer>> recognizers;
  std::string userLocale = "en-US";
  std::optional<std::string> captureFailure;
  bool captureHangs = false;
  std::vector<std::string> asked;
  std::vector<std::shared_ptr<CaptureRecord>> captures;
};

// Records every sleep; the listening time can be held until the test lets it pass.
class FakeSleeper {
 public:
  void sleep(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    slept_.push_back(seconds);
    if (seconds >= 1.0) {
      ++listening_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
    }
  }
  void hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool awaitListening(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return listening_ >= count; });
  }
  std::vector<double> slept() {
    std::lock_guard<std::mutex> guard(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> slept_;
  int listening_ = 0;
  bool holding_ = false;
};

class SpeechDictationTest : public ::testing::Test {
 protected:
  SpeechDictationTest() {
    recognizer_ = std::make_shared<FakeRecognizer>();
    service_.recognizers["zh-CN"] = recognizer_;
    dictation_ = std::make_unique<SpeechDictation>(SpeechDictation::Services{
        page_.replies, service_,
        [](std::function<void()> task) { return BackgroundWorkers::shared().post(std::move(task)); },
        [this](double seconds) { sleeper_.sleep(seconds); }});
  }
  ~SpeechDictationTest() override {
    // Whatever happened, nothing is left capturing once the replies are in.
    for (size_t i = 0; auto capture = service_.capture(i); ++i) {
      std::lock_guard<std::mutex> guard(capture->mutex);
      EXPECT_FALSE(capture->running) << "capture " << i << " left running";
    }
  }

  std::string next() { return "s" + std::to_string(++counter_); }
  ReplyCollector::Reply start() {
    std::string id = next();
    dictation_->speechStart(id);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }
  ReplyCollector::Reply stop() {
    std::string id = next();
    dictation_->speechStop(id);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }
  ReplyCollector::Reply transcribe(double seconds) {
    std::string id = next();
    dictation_->speechTranscribe(id, seconds);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }
  // Speech reaches capture `i`.
  void speak(size_t i) {
    auto capture = service_.capture(i);
    ASSERT_TRUE(capture);
    std::lock_guard<std::mutex> guard(capture->mutex);
    ASSERT_TRUE(capture->sink) << "capture " << i << " is not running";
    const int16_t samples[160] = {};
    capture->sink(samples, 160);
  }
  bool running(size_t i) {
    auto capture = service_.capture(i);
    std::lock_guard<std::mutex> guard(capture->mutex);
    return capture->running;
  }

  ReplyCollector page_;
  FakeSpeechService service_;
  std::shared_ptr<FakeRecognizer> recognizer_;
  FakeSleeper sleeper_;
  std::unique_ptr<SpeechDictation> dictation_;
  int counter_ = 0;
};

TEST_F(SpeechDictationTest, StopWithoutADictation) {
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");
  EXPECT_EQ(start().data, (Json{{"status", "listening"}}));
  speak(0);
  EXPECT_EQ(stop().data, (Json{{"text", "hello world"}}));
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");
}

TEST_F(SpeechDictationTest, StopAnswersTheFinalTranscriptionTrimmed) {
  recognizer_->delay = 0.8;  // the final result comes well after the stop
  ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
  EXPECT_TRUE(running(0));
  speak(0);
  speak(0);
  auto reply = stop();
  EXPECT_EQ(reply.data, (Json{{"text", "hello world"}}));
  EXPECT_FALSE(running(0));
  EXPECT_EQ(recognizer_->tasks[0]->samples, 320u);
  EXPECT_TRUE(recognizer_->tasks[0]->ended);
  auto slept = sleeper_.slept();
  EXPECT_EQ(slept, (std::vector<double>{0.2}));
}

TEST_F(SpeechDictationTest, StartFailures) {
  service_.allowed = false;
  EXPECT_EQ(start().error, "语音识别未授权（系统设置 > 隐私与安全性 > 语音识别）");
  EXPECT_EQ(transcribe(3).error, "语音识别未授权（系统设置 > 隐私与安全性 > 语音识别）");
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");
  service_.allowed = true;

  // No recogniser for zh-CN: the user's locale is next; without one there either, unavailable.
  service_.recognizers.clear();
  service_.userLocale = "de-DE";
  EXPECT_EQ(start().error, "语音识别不可用");
  EXPECT_EQ(transcribe(1).error, "语音识别不可用");
  EXPECT_EQ(service_.asked, (std::vector<std::string>{"zh-CN", "de-DE", "zh-CN", "de-DE"}));
  service_.recognizers["en-US"] = recognizer_;
  service_.userLocale = "en-US";
  recognizer_->available = false;
  EXPECT_EQ(start().error, "语音识别不可用");
  recognizer_->available = true;
  EXPECT_EQ(start().data, (Json{{"status", "listening"}}));
  EXPECT_EQ(stop().data, (Json{{"text", ""}}));  // nothing was said

  service_.captureFailure = "no capture device";
  EXPECT_EQ(start().error, "麦克风启动失败: no capture device");
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");
  EXPECT_EQ(transcribe(2).error, "麦克风启动失败: no capture device");
}

TEST_F(SpeechDictationTest, TranscriptionListensForTheClampedTime) {
  const std::pair<double, double> cases[] = {{0.3, 1}, {30, 15}, {5, 5}, {1, 1}, {15, 15}};
  for (const auto& [asked, listened] : cases) {
    auto before = sleeper_.slept().size();
    auto reply = transcribe(asked);
    EXPECT_EQ(reply.data, (Json{{"text", ""}})) << asked;  // silence is no error
    auto slept = sleeper_.slept();
    EXPECT_EQ(std::vector<double>(slept.begin() + before, slept.end()), (std::vector<double>{listened, 0.2})) << asked;
  }
  // Without "seconds" (or with text) the table's rule passes 3.
  EXPECT_EQ(ActionTable::transcribeSeconds(Json::object()), 3.0);
  EXPECT_EQ(ActionTable::transcribeSeconds({{"seconds", "9"}}), 3.0);
  EXPECT_EQ(SpeechDictation::listeningSeconds(3.0), 3.0);
}

TEST_F(SpeechDictationTest, TranscriptionAnswersWhatWasSaid) {
  sleeper_.hold();
  dictation_->speechTranscribe("t", 2);
  ASSERT_TRUE(sleeper_.awaitListening(1));
  speak(0);
  sleeper_.release();
  auto reply = page_.await("t");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, (Json{{"text", "hello world"}}));
  EXPECT_FALSE(running(0));
}

// A second start stops the dictation it replaces; that dictation's late result does not reach
// the new one.
TEST_F(SpeechDictationTest, ASecondStartStopsTheDictationItReplaces) {
  recognizer_->nextHeard = "old words";
  recognizer_->delay = 0.3;
  ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
  speak(0);
  recognizer_->nextHeard = "new words";
  ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
  EXPECT_FALSE(running(0));
  EXPECT_TRUE(recognizer_->tasks[0]->ended);
  EXPECT_TRUE(running(1));
  ASSERT_TRUE(testing::waitFor([&] { return recognizer_->tasks[0]->answered(); }, 30)) << "the old result never came";
  speak(1);
  EXPECT_EQ(stop().data, (Json{{"text", "new words"}}));
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");
}

// A transcription that ends while a dictation runs takes the shared fields from it; the
// dictation is stopped rather than left capturing with no way to stop it. Both orders.
TEST_F(SpeechDictationTest, ATranscriptionEndingDuringADictationStopsIt) {
  for (bool dictationFirst : {false, true}) {
    SCOPED_TRACE(dictationFirst ? "dictation first" : "transcription first");
    size_t first = service_.captures.size();
    sleeper_.hold();
    std::string id = next();
    if (dictationFirst) {
      ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
    }
    dictation_->speechTranscribe(id, 4);
    ASSERT_TRUE(sleeper_.awaitListening(dictationFirst ? 2 : 1));
    if (!dictationFirst) {
      ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
    }
    size_t dictationCapture = dictationFirst ? first : first + 1;
    size_t transcriptionCapture = dictationFirst ? first + 1 : first;
    speak(transcriptionCapture);
    EXPECT_TRUE(running(dictationCapture));
    sleeper_.release();
    auto reply = page_.await(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, (Json{{"text", "hello world"}}));
    EXPECT_FALSE(running(transcriptionCapture));
    EXPECT_FALSE(running(dictationCapture));
    EXPECT_EQ(stop().error, "当前没有正在进行的听写");
  }
}

// A capture whose start never returns (a device that never opens) holds nothing up: the start is
// answered when its time is up, others wait beside it rather than behind it, and past the bound of
// hanging starts a start is refused at once. A hung start that returns after all is stopped.
TEST_F(SpeechDictationTest, ACaptureStartThatHangsHoldsNothingUp) {
  using Clock = std::chrono::steady_clock;
  service_.captureHangs = true;
  struct Release {
    FakeSpeechService& service;
    ~Release() { service.releaseHangingStarts(); }
  } release{service_};
  const std::string timedOut = std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureTimedOut;
  const auto began = Clock::now();
  dictation_->speechStart("a");
  dictation_->speechTranscribe("b", 1);
  // Both are answered while both starts are still held: neither waited for the other's start to
  // return. Waiting behind the other's time-out would take two periods; one is the least.
  for (const char* id : {"a", "b"}) {
    auto reply = page_.await(id, SpeechDictation::kCaptureStartSeconds * 10, false);
    ASSERT_TRUE(reply) << id << " was not answered";
    EXPECT_EQ(reply->error, timedOut) << id;
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_GE(took, SpeechDictation::kCaptureStartSeconds);
  EXPECT_LT(took, 2 * SpeechDictation::kCaptureStartSeconds) << "one start waited behind the other's time-out";
  // Past the bound of hanging starts a start is refused (not timed out), the two still held.
  static_assert(SpeechDictation::kMaxPendingCaptureStarts == 2);
  EXPECT_EQ(start().error, std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureNotResponding);
  EXPECT_EQ(stop().error, "当前没有正在进行的听写");

  service_.releaseHangingStarts();
  EXPECT_TRUE(testing::spinUntil([&] { return service_.capture(0)->stops > 0 && service_.capture(1)->stops > 0; }, 30));
  EXPECT_FALSE(running(0));
  EXPECT_FALSE(running(1));
  ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
  const size_t last = service_.captures.size() - 1;
  speak(last);
  EXPECT_EQ(stop().data, (Json{{"text", "hello world"}}));
}

// A burst of starts against a device that never opens: only the bound of starts ever waits on the
// device (a worker each); every other start is refused at once, while those are still held. Once
// the held starts return (the device's own time limit), dictation works again.
TEST_F(SpeechDictationTest, ABurstOfStartsOnAHungDeviceKeepsToTheBound) {
  service_.captureHangs = true;
  struct Release {
    FakeSpeechService& service;
    ~Release() { service.releaseHangingStarts(); }
  } release{service_};
  constexpr int kBurst = 20;
  std::vector<std::thread> callers;
  callers.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i)
    callers.emplace_back([this, i] { dictation_->speechStart("b" + std::to_string(i)); });
  for (auto& caller : callers) caller.join();

  const std::string refused = std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureNotResponding;
  const std::string timedOut = std::string(SpeechDictation::kMicrophoneFailed) + SpeechDictation::kCaptureTimedOut;
  int refusals = 0, timeOuts = 0;
  for (int i = 0; i < kBurst; ++i) {
    auto reply = page_.await("b" + std::to_string(i), SpeechDictation::kCaptureStartSeconds * 10, false);
    ASSERT_TRUE(reply) << "b" << i << " was not answered";
    ASSERT_TRUE(reply->error) << "b" << i;
    if (*reply->error == refused) {
      ++refusals;
    } else {
      EXPECT_EQ(*reply->error, timedOut) << "b" << i;
      ++timeOuts;
    }
  }
  // All answered while the device still holds every start it was given.
  EXPECT_EQ(service_.opened(), size_t(SpeechDictation::kMaxPendingCaptureStarts));
  EXPECT_EQ(timeOuts, SpeechDictation::kMaxPendingCaptureStarts);
  EXPECT_EQ(refusals, kBurst - SpeechDictation::kMaxPendingCaptureStarts);
  EXPECT_EQ(start().error, refused);

  service_.releaseHangingStarts();
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        for (size_t i = 0; auto capture = service_.capture(i); ++i)
          if (capture->opened && capture->stops == 0) return false;
        return true;
      },
      30));
  ASSERT_EQ(start().data, (Json{{"status", "listening"}}));
  speak(service_.captures.size() - 1);
  EXPECT_EQ(stop().data, (Json{{"text", "hello world"}}));
}

TEST_F(SpeechDictationTest, ExhaustedWorkers) {
  SpeechDictation refused({page_.replies, service_, [](std::function<void()>) { return false; }, [](double) {}});
  refused.speechStart("a");
  refused.speechTranscribe("b", 3);
  EXPECT_EQ(page_.await("a")->error, "语音识别不可用");
  EXPECT_EQ(page_.await("b")->error, "语音识别不可用");
  EXPECT_TRUE(service_.captures.empty());
}

}  // namespace
}  // namespace zq
