// Dictation over PocketSphinx and GStreamer, fed with speech made by espeak-ng through a file
// source played in real time.
#include "../unit/reply_collector.h"
#include "capabilities/media/speech_dictation.h"
#include "platform/linux/gst_audio_capture.h"
#include "platform/linux/pocketsphinx_speech.h"
#include "support/background_workers.h"
#include "unwritten_fifo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace zq {
namespace {

using testing::ReplyCollector;
using testing::TempDir;

constexpr const char* kSpoken = "one two three four five six seven eight nine ten";

// How many of the clearly spoken middle words the recogniser heard (espeak-ng's voice is far from
// what the model was trained on, so the first and last words are often missed).
int wordsHeard(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  int heard = 0;
  for (const char* word : {"two", "three", "four", "five", "six"}) {
    heard += std::find(words.begin(), words.end(), word) != words.end();
  }
  return heard;
}

class SpeechEnginesTest : public ::testing::Test {
 protected:
  SpeechEnginesTest() {
    speech_ = std::string(dir_ / "speech.wav");
    std::string command = "espeak-ng -v en-us -w '" + speech_ + "' '" + kSpoken + "' 2>/dev/null";
    wavMade_ = std::system(command.c_str()) == 0;
  }

  std::unique_ptr<SpeechDictation> dictation(PocketSphinxSpeechService& service) {
    return std::make_unique<SpeechDictation>(SpeechDictation::Services{
        page_.replies, service,
        [](std::function<void()> task) { return BackgroundWorkers::shared().post(std::move(task)); },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }});
  }
  PocketSphinxSpeechService service(std::string source, std::string root = PocketSphinxSpeechService::kModelRoot) {
    return PocketSphinxSpeechService(std::move(root), [source] { return source; });
  }
  std::string fileSource() const { return "filesrc location=" + speech_ + " ! wavparse"; }

  TempDir dir_;
  std::string speech_;
  bool wavMade_ = false;
  ReplyCollector page_;
};

TEST_F(SpeechEnginesTest, DictationHearsRecordedSpeech) {
  ASSERT_TRUE(wavMade_) << "espeak-ng is needed";
  auto speech = service(fileSource());
  auto dictating = dictation(speech);
  dictating->speechStop("none");
  EXPECT_EQ(page_.await("none")->error, "当前没有正在进行的听写");

  dictating->speechStart("start");
  auto started = page_.await("start", 30);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->data, (Json{{"status", "listening"}})) << started->error.value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(3800));  // the file lasts about 3.1 s
  dictating->speechStop("stop");
  auto stopped = page_.await("stop", 30);
  ASSERT_TRUE(stopped);
  const std::string text = stopped->data.value("text", "");
  EXPECT_GE(wordsHeard(text), 2) << "heard: " << text;
  EXPECT_EQ(text, trimWhiteSpace(text));
}

TEST_F(SpeechEnginesTest, TranscriptionHearsSpeechAndSilence) {
  ASSERT_TRUE(wavMade_) << "espeak-ng is needed";
  auto speech = service(fileSource());
  auto dictating = dictation(speech);
  dictating->speechTranscribe("spoken", 4);
  auto reply = page_.await("spoken", 40);
  ASSERT_TRUE(reply);
  EXPECT_GE(wordsHeard(reply->data.value("text", "")), 2) << "heard: " << reply->data;

  auto quiet = service("audiotestsrc wave=silence is-live=true");
  auto silent = dictation(quiet);
  silent->speechTranscribe("silence", 0.3);  // listens 1 s
  reply = page_.await("silence", 40);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, (Json{{"text", ""}}));
}

TEST_F(SpeechEnginesTest, WithoutAModelOrACaptureDevice) {
  auto empty = service(fileSource(), dir_.path());  // no model installed there
  auto dictating = dictation(empty);
  dictating->speechStart("a");
  dictating->speechTranscribe("b", 1);
  EXPECT_EQ(page_.await("a", 30)->error, "语音识别不可用");
  EXPECT_EQ(page_.await("b", 30)->error, "语音识别不可用");

  auto broken = service("nosuchsourceelement");
  auto failing = dictation(broken);
  failing->speechStart("c");
  auto reply = page_.await("c", 30);
  ASSERT_TRUE(reply && reply->error);
  EXPECT_EQ(reply->error->rfind("麦克风启动失败: ", 0), 0u) << *reply->error;
  EXPECT_NE(reply->error->find("nosuchsourceelement"), std::string::npos) << *reply->error;
  failing->speechStop("d");
  EXPECT_EQ(page_.await("d")->error, "当前没有正在进行的听写");
}

// A source that never opens (a FIFO nobody writes to: the file source waits in open()) is given
// up on: the start and a transcription beside it are answered, neither waits behind the other.
TEST_F(SpeechEnginesTest, ASourceThatNeverOpensIsGivenUpOn) {
  testing::UnwrittenFifo fifo(dir_ / "never.wav");
  ASSERT_TRUE(fifo.made());
  auto hanging = service("filesrc location=" + fifo.path() + " ! wavparse");
  auto dictating = dictation(hanging);
  dictating->speechStart("a");
  dictating->speechTranscribe("b", 1);
  for (const char* id : {"a", "b"}) {
    auto reply = page_.await(id, SpeechDictation::kCaptureStartSeconds + 10, false);
    ASSERT_TRUE(reply) << id << " was not answered";
    ASSERT_TRUE(reply->error) << id;
    EXPECT_EQ(reply->error->rfind("麦克风启动失败: ", 0), 0u) << *reply->error;
  }
  dictating->speechStop("c");
  EXPECT_EQ(page_.await("c")->error, "当前没有正在进行的听写");
}

TEST(SpeechLocales, ModelsAndTheUsersLocale) {
  auto speech = PocketSphinxSpeechService(PocketSphinxSpeechService::kModelRoot, nullptr);
  EXPECT_EQ(speech.recognizer("zh-CN"), nullptr);  // Debian ships no Mandarin model
  auto english = speech.recognizer("en-US");
  ASSERT_NE(english, nullptr);
  EXPECT_TRUE(english->isAvailable());
  EXPECT_EQ(speech.recognizer("en-GB"), english);  // the same language's model serves
  EXPECT_EQ(speech.recognizer("de-DE"), nullptr);
  const std::pair<const char*, const char*> names[] = {
      {"en_US.UTF-8", "en-US"}, {"zh_CN.UTF-8", "zh-CN"}, {"de_DE@euro", "de-DE"}, {"C", "en-US"},
      {"POSIX", "en-US"},       {"C.UTF-8", "en-US"},     {"", "en-US"},           {"fr", "fr"}};
  for (const auto& [posix, bcp47] : names) EXPECT_EQ(PocketSphinxSpeechService::localeFromPOSIX(posix), bcp47) << posix;
}

// The sink keeps to the clock: from the start, no more than the time gone by of 16 kHz mono can
// have arrived (two buffers' worth aside), whatever the machine's load, which only makes the time
// longer. Two seconds of it are taken, so that twice the rate could not pass.
TEST(GstAudioCaptureTest, DeliversSixteenKilohertzMonoAndStopsForGood) {
  constexpr double kSlackSeconds = 0.2;
  GstAudioCapture capture("audiotestsrc is-live=true samplesperbuffer=1600 freq=440");
  std::mutex mutex;
  size_t samples = 0;
  auto delivered = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return samples;
  };
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(capture.start([&](const int16_t*, size_t count) {
    std::lock_guard<std::mutex> guard(mutex);
    samples += count;
  }),
            std::nullopt);
  EXPECT_TRUE(testing::waitFor([&] { return delivered() >= size_t{2} * 16000; }, 30)) << delivered();
  capture.stop();
  const double seconds = testing::secondsSince(began);
  const size_t atStop = delivered();
  EXPECT_LE(atStop, (seconds + kSlackSeconds) * 16000) << "in " << seconds << " s";
  // Nothing comes after the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delivered(), atStop);
}

}  // namespace
}  // namespace zq
