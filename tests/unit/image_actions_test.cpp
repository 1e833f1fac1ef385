/*
 * Runs the text extraction and image compression actions against a scripted codec and recognizer,
 * with real background workers and a reply collector in place of the page. A call posts a task,
 * the task loads the image through an admission check that may wait for memory, and the reply
 * comes back under the call's id. The fakes record what they were asked and can hold a worker in
 * the middle of a call, which lets the tests look at order, concurrency and deadlines. The first
 * fixture covers results and errors; the second builds its actions per test with small budgets and
 * short waits.
 */
#include "capabilities/media/image_actions.h"
#include "platform/image_codec.h"
#include "reply_collector.h"
#include "support/background_workers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zq {
namespace {

using testing::ReplyCollector;
using testing::ScopedEnv;
using testing::TempDir;

// Makes 24 bytes of white pixels, 4 x 2 with three samples each. The alpha flag changes no pixel
// data; it only affects sizes computed from the image.
DecodedImage smallImage(bool alpha = false) {
  DecodedImage image;
  image.width = 4;
  image.height = 2;
  image.hasAlpha = alpha;
  image.rgb.assign(4 * 2 * 3, 255);
  return image;
}

class FakeCodec : public ImageCodec {
 public:
  // Goes through the same stages on each call: record the path, fail if unreadable, ask for
  // admission, then count as decoding. The mutex is let go before `admit`, which can block until
  // another decode returns its memory; holding it there would keep that decode from finishing.
  ImageLoad load(const std::string& path, const ImageAdmission& admit) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      loaded.push_back(path);
      if (!readable) return {std::nullopt, ImageLoadFailure::unsupported};
    }
    // A refused load returns before it is counted, so `mostDecoding` stays 0 when no image was
    // admitted.
    if (admit && !admit(pixels)) return {std::nullopt, ImageLoadFailure::refused};
    std::unique_lock<std::mutex> lock(mutex);
    ++decoding;
    mostDecoding = std::max(mostDecoding, decoding);
    entered.notify_all();
    // The wait gives up the mutex, which is how a second decode can get in and raise `decoding` to
    // 2. When the ten seconds run out the decode simply goes on and succeeds.
    released.wait_for(lock, std::chrono::seconds(10), [this] { return !holding; });  // never forever
    --decoding;
    return {smallImage(alpha), ImageLoadFailure::none};
  }
  std::optional<std::string> encodeJPEG(const DecodedImage&, int quality) override {
    std::lock_guard<std::mutex> guard(mutex);
    qualities.push_back(quality);
    if (!encodes) return std::nullopt;
    // The quality becomes part of the bytes, so a test can read it back from the written file.
    return std::string("JPEG bytes q=") + std::to_string(quality);
  }
  std::mutex mutex;
  std::condition_variable entered, released;
  std::vector<std::string> loaded;
  std::vector<int> qualities;
  bool readable = true, encodes = true, alpha = false;
  // The default matches the 4 x 2 image. A larger value changes only what admission is asked for,
  // not the pixels returned.
  uint64_t pixels = 8;   // what the header claims
  bool holding = false;  // admitted decodes wait here until released
  int decoding = 0, mostDecoding = 0;
};

struct Call {
  RecognitionLevel level;
  std::optional<std::vector<std::string>> languages;
};

// Answers each pass with the next scripted result (empty once they run out); can hold a pass
// until released (the test's end releases it too).
class FakeRecognizer : public TextRecognizer {
 public:
  TextRecognitionResult recognize(const DecodedImage&, RecognitionLevel level,
                                  const std::optional<std::vector<std::string>>& languages,
                                  std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(mutex);
    // Recorded before the wait, so that a test woken by `entered` already finds the call of a pass
    // that is still held.
    calls.push_back({level, languages});
    deadlines.push_back(deadline);
    entered.notify_all();
    // Held, a pass ends at its deadline as the engine's does; the fixture releases it at the end.
    if (!released.wait_until(lock, deadline, [this] { return !holding; })) {
      return {{}, std::string(kRecognitionTimedOut)};
    }
    // No observations and no error: the actions take this as a pass that found nothing and start
    // the next one.
    if (script.empty()) return {};
    auto next = script.front();
    script.pop_front();
    return next;
  }
  // The flag changes under the mutex so that a pass between testing it and falling asleep cannot
  // miss the notification.
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      holding = false;
    }
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable entered, released;
  bool holding = false;
  std::deque<TextRecognitionResult> script;
  std::vector<Call> calls;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
};

TextRecognitionResult lines(std::vector<TextObservation> observations) {
  return {std::move(observations), std::nullopt};
}
TextRecognitionResult failure(const std::string& text) { return {{}, text}; }

class ImageActionsTest : public ::testing::Test {
 protected:
  ImageActionsTest()
      : actions_({page_.replies, codec_, recognizer_, [this](std::function<void()> task) {
                    // Read anew at each post, so a test can take the workers away after the
                    // fixture is built. Returning false drops the task, and the action has to
                    // answer by itself.
                    if (!workersAvailable_) return false;
                    return BackgroundWorkers::shared().post(std::move(task));
                  }}) {}
  // Lets go a pass that a failed test left held, which would otherwise keep its worker until the
  // deadline.
  ~ImageActionsTest() override { recognizer_.release(); }

  // Turns the asynchronous action into a plain call: a fresh id, then a wait for the reply to that
  // id. Without a reply a default one is returned, so callers that must tell the two apart use
  // `await` themselves.
  ReplyCollector::Reply extract(const Json& params) {
    std::string id = "x" + std::to_string(++counter_);
    actions_.extractText(id, params);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }
  ReplyCollector::Reply compress(const Json& params) {
    std::string id = "c" + std::to_string(++counter_);
    actions_.compressImg(id, params);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }

  // `actions_` works with the members above it, so it is declared after them: it is built later
  // and destroyed earlier.
  ReplyCollector page_;
  FakeCodec codec_;
  FakeRecognizer recognizer_;
  bool workersAvailable_ = true;
  ImageActions actions_;
  int counter_ = 0;
};

TEST_F(ImageActionsTest, PassesRunInOrderUntilOneFindsText) {
  using Langs = std::optional<std::vector<std::string>>;
  const Langs both = std::vector<std::string>{"zh-Hans", "en-US"};
  const Langs english = std::vector<std::string>{"en-US"};
  struct Case {
    const char* label;
    std::vector<TextRecognitionResult> script;
    size_t passes;
    Json data;  // null when an error is expected
    std::string error;
  };
  // The confidence adds up only observations with text but divides by all of them: in the first
  // case (0.9 + 0.6) / 3 = 0.5, where the textless 0.5 adds nothing. For the same reason the third
  // case has two lines and confidence 0. An error is the answer only if it comes from the last
  // pass and has a text.
  const Case cases[] = {
      {"first pass answers",
       {lines({{"Hello", 0.9f}, {std::nullopt, 0.5f}, {"你好", 0.6f}})},
       1,
       {{"text", "Hello\n你好"}, {"lineCount", 3}, {"confidence", 0.5}, {"mode", "accurate"}},
       ""},
      {"an error is replaced by a later pass",
       {lines({}), failure("engine broke"), lines({{"only english", 0.75f}})},
       3,
       {{"text", "only english"}, {"lineCount", 1}, {"confidence", 0.75}, {"mode", "fast-en"}},
       ""},
      {"nothing anywhere: the counts of the last pass",
       {lines({}), lines({}), lines({}), lines({{std::nullopt, 0.4f}, {std::nullopt, 0.2f}})},
       4,
       {{"text", ""}, {"lineCount", 2}, {"confidence", 0}, {"mode", "fast-default"}},
       ""},
      {"the last pass failed", {failure("a"), lines({}), lines({}), failure("last words")}, 4, nullptr, "last words"},
      {"an early failure is forgotten",
       {failure("early"), lines({}), lines({}), lines({})},
       4,
       {{"text", ""}, {"lineCount", 0}, {"confidence", 0}, {"mode", "fast-default"}},
       ""},
      {"an empty error text is none",
       {lines({}), lines({}), lines({}), failure("")},
       4,
       {{"text", ""}, {"lineCount", 0}, {"confidence", 0}, {"mode", "fast-default"}},
       ""},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole script and clears the calls, so nothing left by the case before
    // can shift its passes.
    recognizer_.script.assign(c.script.begin(), c.script.end());
    recognizer_.calls.clear();
    auto reply = extract({{"path", "/img/a.png"}});
    if (c.data.is_null()) {
      EXPECT_EQ(reply.error.value_or("(none)"), c.error) << c.label;
      EXPECT_TRUE(reply.data.is_null()) << c.label;
    } else {
      EXPECT_FALSE(reply.error) << c.label << ": " << *reply.error;
      EXPECT_EQ(reply.data, c.data) << c.label;
    }
    // Must stop the test on a mismatch, since the loop below indexes the calls by pass.
    ASSERT_EQ(recognizer_.calls.size(), c.passes) << c.label;
    // The order goes from the accurate level to the fast one, then narrows the languages to
    // English, and finally gives no language list. A case that ends early is compared with the
    // first `passes` entries.
    const std::vector<std::pair<RecognitionLevel, Langs>> order = {{RecognitionLevel::accurate, both},
                                                                   {RecognitionLevel::fast, both},
                                                                   {RecognitionLevel::fast, english},
                                                                   {RecognitionLevel::fast, std::nullopt}};
    for (size_t i = 0; i < c.passes; ++i) {
      EXPECT_EQ(recognizer_.calls[i].level, order[i].first) << c.label << " pass " << i + 1;
      EXPECT_EQ(recognizer_.calls[i].languages, order[i].second) << c.label << " pass " << i + 1;
    }
  }
}

TEST_F(ImageActionsTest, ConfidenceIsWrittenAsItsSinglePrecisionValue) {
  recognizer_.script = {lines({{"a", 0.95f}, {"b", 0.3f}})};
  auto reply = extract({{"path", "/img/a.png"}});
  // The mean 0.625 exactly; a lone 0.95f would otherwise come out as 0.949999988.
  EXPECT_EQ(reply.data["confidence"], 0.625);
  recognizer_.script = {lines({{"a", 0.95f}})};
  // Compares the written JSON text, because the digits the page receives are what matters here.
  EXPECT_EQ(toCompactJson(extract({{"path", "/img/a.png"}}).data["confidence"]), "0.95");
}

TEST_F(ImageActionsTest, PathErrorsAndExpansion) {
  TempDir home;
  // Points HOME at the temporary folder for this test, so that the expected expansion is known.
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(extract(Json::object()).error, "缺少path");
  EXPECT_EQ(extract({{"path", 7}}).error, "缺少path");
  EXPECT_EQ(extract(nullptr).error, "缺少path");
  // A missing path, a number as path and null parameters are all turned down before the codec is
  // asked.
  EXPECT_TRUE(codec_.loaded.empty());

  recognizer_.script = {lines({{"x", 1}})};
  extract({{"path", "~/Pictures/a b.png"}});
  recognizer_.script = {lines({{"x", 1}})};
  extract({{"path", "pics/rel.png"}});
  recognizer_.script = {lines({{"x", 1}})};
  compress({{"path", "~"}, {"quality", 1}});
  // `~` expands both alone and before a slash, while a relative path reaches the codec unchanged.
  // Both actions expand alike.
  EXPECT_EQ(codec_.loaded, (std::vector<std::string>{home.path() + "/Pictures/a b.png", "pics/rel.png", home.path()}));

  codec_.readable = false;
  recognizer_.calls.clear();
  EXPECT_EQ(extract({{"path", "/not/an/image.txt"}}).error, "图片加载失败");
  EXPECT_TRUE(recognizer_.calls.empty());
}

TEST_F(ImageActionsTest, ExhaustedWorkersAnswerTheActionsError) {
  workersAvailable_ = false;
  EXPECT_EQ(extract({{"path", "/img/a.png"}}).error, "图片加载失败");
  EXPECT_EQ(compress({{"path", "/img/a.png"}, {"quality", 0.5}}).error, "压缩失败");
  // The load belongs to the posted task, so without a worker no image is touched.
  EXPECT_TRUE(codec_.loaded.empty());
}

// Recognition runs on a worker: the main loop keeps running meanwhile and the reply comes from
// the worker once the pass ends.
TEST_F(ImageActionsTest, RecognitionLeavesTheMainThreadFree) {
  recognizer_.holding = true;
  recognizer_.script = {lines({{"late", 1}})};
  actions_.extractText("held", {{"path", "/img/a.png"}});  // returns at once
  {
    // The lock must end with this block: `release()` below takes the same mutex, which is not
    // recursive.
    std::unique_lock<std::mutex> lock(recognizer_.mutex);
    ASSERT_TRUE(
        recognizer_.entered.wait_for(lock, std::chrono::seconds(10), [&] { return !recognizer_.calls.empty(); }));
  }
  bool ticked = false;
  // Posted only once the pass is known to be held, so the tick proves that the loop runs during
  // recognition and not before it.
  page_.loop.post([&] { ticked = true; });
  EXPECT_TRUE(testing::spinUntil([&] { return ticked; }, 5));
  EXPECT_FALSE(page_.repliedWithin("held", 0.2));
  recognizer_.release();
  auto reply = page_.await("held");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data["text"], "late");
}

TEST(ImageCompressNaming, OutputNameDropsTheLastExtensionOfTheName) {
  // Only a dot in the last path component counts: the one in `b.folder` is kept. A name that
  // already ends in `_compressed` gets the suffix again.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/photo.png", "/a/photo_compressed.jpg"},
      {"/a/archive.tar.png", "/a/archive.tar_compressed.jpg"},
      {"/a/noext", "/a/noext_compressed.jpg"},
      {"/a/photo_compressed.jpg", "/a/photo_compressed_compressed.jpg"},
      {"/a/b.folder/noext", "/a/b.folder/noext_compressed.jpg"},
      {"/a/b.folder/x.webp", "/a/b.folder/x_compressed.jpg"},
      {"rel.png", "rel_compressed.jpg"},
      {"noext", "noext_compressed.jpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ImageActions::compressedPath(in), out) << in;
}

TEST(ImageCompressNaming, QualityFactorMapsOntoJpegQuality) {
  // The factor is multiplied by 100, rounded and kept within 0 to 100: 0.333 gives 33 and 0.005,
  // half a step, gives 1. The row with 1e300 demands the limit before the conversion to int, which
  // is undefined for a double out of range.
  const std::pair<double, int> cases[] = {{0, 0},     {0.5, 50},  {1, 100},  {0.333, 33},
                                          {0.005, 1}, {1.7, 100}, {-0.2, 0}, {1e300, 100}};
  for (const auto& [factor, quality] : cases) EXPECT_EQ(ImageActions::jpegQuality(factor), quality) << factor;
}

TEST_F(ImageActionsTest, CompressWritesTheJpegBesideTheSource) {
  TempDir dir;
  // Quality must be a number; integral and fractional numbers both count.
  for (const Json& params :
       {Json{{"path", dir / "a.png"}}, Json{{"quality", 0.5}}, Json{{"path", dir / "a.png"}, {"quality", "0.5"}},
        Json{{"path", dir / "a.png"}, {"quality", true}}, Json{{"path", 3}, {"quality", 0.5}}}) {
    EXPECT_EQ(compress(params).error, "缺少path/quality") << params.dump();
  }
  // The parameters are checked before any load, and a bad path and a bad quality share one error.
  // A boolean does not pass as a number.
  EXPECT_TRUE(codec_.loaded.empty());

  auto reply = compress({{"path", dir / "photo.png"}, {"quality", 0.5}});
  ASSERT_FALSE(reply.error) << *reply.error;
  const std::string jpeg = "JPEG bytes q=50";
  // The original size is computed from the decoded 4 x 2 image, not taken from a file: `photo.png`
  // does not even exist in the folder. The compressed size is the 15 bytes of the fake JPEG.
  EXPECT_EQ(reply.data, (Json{{"outputPath", dir / "photo_compressed.jpg"},
                              {"originalSize", ImageActions::uncompressedTiffSize(4, 2, false)},
                              {"compressedSize", jpeg.size()}}));
  EXPECT_EQ(testing::readFile(dir / "photo_compressed.jpg"), jpeg);

  codec_.alpha = true;
  reply = compress({{"path", dir / "photo.png"}, {"quality", 1}});  // replaces the earlier output
  EXPECT_EQ(reply.data["originalSize"], ImageActions::uncompressedTiffSize(4, 2, true));
  EXPECT_EQ(testing::readFile(dir / "photo_compressed.jpg"), "JPEG bytes q=100");
  // Two entries for the whole test: the rejected calls never got as far as encoding.
  EXPECT_EQ(codec_.qualities, (std::vector<int>{50, 100}));
}

TEST_F(ImageActionsTest, CompressFailures) {
  TempDir dir;
  // A failed load and a failed encoding give the same general error. Failures of the write further
  // down answer with the system's text instead.
  codec_.readable = false;
  EXPECT_EQ(compress({{"path", dir / "a.png"}, {"quality", 0.5}}).error, "压缩失败");
  codec_.readable = true;
  codec_.encodes = false;
  EXPECT_EQ(compress({{"path", dir / "a.png"}, {"quality", 0.5}}).error, "压缩失败");
  codec_.encodes = true;
  // The output name is taken by a folder: the write's own description.
  ASSERT_EQ(::mkdir((dir / "taken_compressed.jpg").c_str(), 0755), 0);
  auto reply = compress({{"path", dir / "taken.png"}, {"quality", 0.5}});
  EXPECT_EQ(reply.error, "Is a directory");
  reply = compress({{"path", dir / "missing/a.png"}, {"quality", 0.5}});
  EXPECT_EQ(reply.error, "No such file or directory");
}

TEST(ImageCompressNaming, UncompressedTiffSizeCountsEverySample) {
  // The pixels take 100 * 50 * 3 = 15,000 bytes and the rest adds 140, so 15,140. With alpha there
  // are four samples a pixel and a larger fixed part: 20,000 + 154.
  EXPECT_EQ(ImageActions::uncompressedTiffSize(100, 50, false), 8u + 100 * 50 * 3 + (2 + 10 * 12 + 4) + 6);
  EXPECT_EQ(ImageActions::uncompressedTiffSize(100, 50, true), 8u + 100 * 50 * 4 + (2 + 11 * 12 + 4) + 8);
  // Subtracting the size of an empty image removes the fixed part and leaves 4000 * 3000 * 4
  // bytes.
  EXPECT_EQ(ImageActions::uncompressedTiffSize(4000, 3000, true) - ImageActions::uncompressedTiffSize(0, 0, true),
            48000000u);
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Image actions with a small memory budget and quick deadlines, over the fakes.
class ImageBoundsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPixels = 1000;
  // What a single compression of an image with `kPixels` holds, so budgets can be written as a
  // number of compressions.
  static constexpr uint64_t kCompressShare = kPixels * kDecodeBytesPerPixel;

  // Only the claimed size grows; the fake still returns its 4 x 2 image, so the tests reserve
  // memory without using it.
  ImageBoundsTest() { codec_.pixels = kPixels; }

  // Each test keeps the result as a local, which is therefore gone before the fixture's fakes that
  // it works with.
  ImageActions make(uint64_t budget, std::chrono::milliseconds wait, std::chrono::milliseconds recognition) {
    return ImageActions({page_.replies, codec_, recognizer_,
                         [](std::function<void()> task) { return BackgroundWorkers::shared().post(std::move(task)); },
                         budget, wait, recognition});
  }

  ReplyCollector page_;
  FakeCodec codec_;
  FakeRecognizer recognizer_;
};

// Five compressions at once with room for two: two decode, three wait for their share before any
// pixel is decoded, and all five finish once the first are done.
TEST_F(ImageBoundsTest, DecodesSideBySideStayWithinTheMemoryBudget) {
  TempDir dir;
  // The 60 second wait is longer than the codec's ten second hold, so no waiting compression gives
  // up before the first two are done.
  ImageActions actions = make(2 * kCompressShare, std::chrono::seconds(60), kRecognitionDeadline);
  codec_.holding = true;
  for (int i = 0; i < 5; ++i) actions.compressImg("c" + std::to_string(i), {{"path", dir / "a.png"}, {"quality", 1}});
  ASSERT_TRUE(testing::waitFor([&] { return actions.memory().waiting() == 3; }, 10));
  // A decode holds its share from its admission on, a moment before it starts decoding.
  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::lock_guard<std::mutex> guard(codec_.mutex);
        return codec_.decoding == 2;
      },
      10));
  // Two shares held and three calls waiting account for all five compressions.
  EXPECT_EQ(actions.memory().held(), 2 * kCompressShare);
  {
    std::lock_guard<std::mutex> guard(codec_.mutex);
    codec_.holding = false;
  }
  // Wakes all holders, as both decodes wait on the same condition.
  codec_.released.notify_all();
  for (int i = 0; i < 5; ++i) {
    auto reply = page_.await("c" + std::to_string(i));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->error) << *reply->error;
  }
  // The peak over the whole run, so it also covers the three that were admitted later as shares
  // came free.
  EXPECT_EQ(codec_.mostDecoding, 2);
  // Polled, because a reply can arrive before its worker has given the share back.
  EXPECT_TRUE(testing::waitFor([&] { return actions.memory().held() == 0; }, 10));

  // Reading text holds more a pixel than compressing: one share of it takes the room of three.
  codec_.holding = true;
  // Room for exactly one reading, so a compression started beside it has to wait although its own
  // share is smaller.
  ImageActions reading = make((kDecodeBytesPerPixel + kRecognitionBytesPerPixel) * kPixels, std::chrono::seconds(60),
                              kRecognitionDeadline);
  reading.extractText("x0", {{"path", "/img/a.png"}});
  // The two run on separate workers: the compression is asked for only once the reading holds its
  // share, so that it is the one to wait.
  ASSERT_TRUE(testing::waitFor([&] { return reading.memory().held() > 0; }, 10));
  reading.compressImg("c9", {{"path", dir / "b.png"}, {"quality", 1}});
  ASSERT_TRUE(testing::waitFor([&] { return reading.memory().waiting() == 1; }, 10));
  EXPECT_EQ(reading.memory().held(), (kDecodeBytesPerPixel + kRecognitionBytesPerPixel) * kPixels);
  {
    std::lock_guard<std::mutex> guard(codec_.mutex);
    codec_.holding = false;
  }
  codec_.released.notify_all();
  // The recognizer has no script, so the reading goes through empty passes and still answers; that
  // frees the memory for the compression.
  EXPECT_TRUE(page_.await("x0"));
  EXPECT_TRUE(page_.await("c9"));
}

// An action that cannot have its share within the wait answers its load error; nothing is decoded.
TEST_F(ImageBoundsTest, NoShareWithinTheWaitIsTheLoadError) {
  ImageActions actions = make(kCompressShare, std::chrono::milliseconds(100), kRecognitionDeadline);
  // The test takes the whole budget itself and keeps it to its end, so neither action can be
  // admitted within its 100 ms.
  auto taken = actions.memory().acquire(kCompressShare, std::chrono::seconds(1));
  ASSERT_TRUE(taken);
  actions.compressImg("c", {{"path", "/img/a.png"}, {"quality", 1}});
  actions.extractText("x", {{"path", "/img/a.png"}});
  auto compressed = page_.await("c");
  auto read = page_.await("x");
  ASSERT_TRUE(compressed && read);
  EXPECT_EQ(compressed->error, "压缩失败");
  EXPECT_EQ(read->error, "图片加载失败");
  // The codec was called, but admission turned both loads down before decoding, and so no
  // recognition pass began.
  EXPECT_EQ(codec_.mostDecoding, 0);
  EXPECT_TRUE(recognizer_.calls.empty());
}

// One deadline covers every pass: a pass held past it answers the time-out and no later pass
// starts.
TEST_F(ImageBoundsTest, RecognitionEndsAtOneDeadlineForAllPasses) {
  ImageActions actions = make(kImageMemoryBudget, kImageMemoryWait, std::chrono::milliseconds(300));
  recognizer_.holding = true;
  // Taken before the call, so the time measured cannot be shorter than the action's own deadline.
  const auto start = std::chrono::steady_clock::now();
  actions.extractText("held", {{"path", "/img/a.png"}});
  auto reply = page_.await("held");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, kRecognitionTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Other failed passes lead on to the next one; a time-out ends the action after this single
  // call.
  EXPECT_EQ(recognizer_.calls.size(), 1u);

  // With nothing held and an empty script each pass ends at once without text, so all four run and
  // leave their deadlines to compare.
  recognizer_.holding = false;
  recognizer_.calls.clear();
  recognizer_.deadlines.clear();
  actions.extractText("free", {{"path", "/img/a.png"}});
  ASSERT_TRUE(page_.await("free"));
  ASSERT_EQ(recognizer_.deadlines.size(), 4u);
  // A deadline worked out anew for each pass would move on with the clock, so equal values show
  // that it is set once per action.
  for (const auto& deadline : recognizer_.deadlines) EXPECT_EQ(deadline, recognizer_.deadlines[0]);
}

}  // namespace
}  // namespace zq
