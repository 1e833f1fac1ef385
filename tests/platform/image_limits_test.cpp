// The bounds on image work: which formats are decoded, how many bytes are read, how long and how
// much memory a decode may take, and how long text recognition may run. Files are made at test
// time.
#include "../unit/reply_collector.h"
#include "capabilities/media/image_actions.h"
#include "hostile_images.h"
#include "platform/linux/pixbuf_image_codec.h"
#include "platform/linux/tesseract_text_recognizer.h"
#include "support/background_workers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

namespace zq {
namespace {

using testing::ReplyCollector;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The decoding processes this test process has now, running or not yet reaped.
std::vector<pid_t> decoderChildren() {
  std::vector<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid; children >> pid;) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      std::string argv0;
      std::getline(command, argv0, '\0');
      if (argv0.ends_with("zq-image-decode")) found.push_back(pid);
    }
  }
  ::closedir(tasks);
  return found;
}

// Runs `work` on a thread of its own and waits at most `guardSeconds` for it: a hang fails the
// test rather than stalling it.
template <typename Work>
auto withinGuard(double guardSeconds, Work work) -> std::optional<decltype(work())> {
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::duration<double>(guardSeconds)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::string bmpHeader(uint32_t width, uint32_t height) {
  std::string bmp("BM", 2);
  auto le = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp += static_cast<char>(value >> (8 * i) & 0xff);
  };
  const uint32_t pixelBytes = ((width * 3 + 3) & ~3u) * height;
  le(54 + pixelBytes, 4), le(0, 4), le(54, 4);
  le(40, 4), le(width, 4), le(height, 4), le(1, 2), le(24, 2), le(0, 4), le(pixelBytes, 4);
  le(2835, 4), le(2835, 4), le(0, 4), le(0, 4);
  return bmp;
}

class ImageLimitsTest : public ::testing::Test {
 protected:
  ImageLimitsTest()
      : actions_({page_.replies, codec_, recognizer_, [](std::function<void()> task) {
                    return BackgroundWorkers::shared().post(std::move(task), BackgroundWorkers::Kind::Long);
                  }}) {}

  ReplyCollector::Reply extract(ImageActions& actions, const std::string& path, double guard = 120) {
    std::string id = "x" + std::to_string(++counter_);
    actions.extractText(id, {{"path", path}});
    return page_.await(id, guard).value_or(ReplyCollector::Reply{nullptr, "(no reply)"});
  }
  ReplyCollector::Reply compress(const std::string& path) {
    std::string id = "c" + std::to_string(++counter_);
    actions_.compressImg(id, {{"path", path}, {"quality", 0.5}});
    return page_.await(id, 120).value_or(ReplyCollector::Reply{nullptr, "(no reply)"});
  }

  TempDir dir_;
  ReplyCollector page_;
  PixbufImageCodec codec_{ZQ_IMAGE_DECODER};
  TesseractTextRecognizer recognizer_;
  ImageActions actions_;
  int counter_ = 0;
};

// QuickTime images, XPM, XBM, PNM, TGA and SVG are images gdk-pixbuf reads, but not what the page
// sends: they are refused from their first bytes and no decoder sees them. PNG, JPEG, GIF, TIFF,
// BMP and WebP are read.
TEST_F(ImageLimitsTest, OnlyPhotoAndScreenshotFormatsAreDecoded) {
  for (const auto& [name, bytes] : testing::refusedFormatSamples()) {
    const std::string path = dir_ / ("sample." + name);
    ASSERT_TRUE(testing::writeBytes(path, bytes));
    GdkPixbuf* readable = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    EXPECT_TRUE(readable) << name << ": gdk-pixbuf does not read the sample";
    if (readable) g_object_unref(readable);
    EXPECT_EQ(codec_.load(path, {}).failure, ImageLoadFailure::unsupported) << name;
    EXPECT_EQ(compress(path).error, "压缩失败") << name;
    EXPECT_EQ(extract(actions_, path).error, "图片加载失败") << name;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  for (const char* type : {"png", "jpeg", "tiff", "bmp", "webp"}) {
    const std::string path = dir_ / (std::string("photo.") + type);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr)) << type;
    ImageLoad loaded = codec_.load(path, {});
    ASSERT_TRUE(loaded.image) << type << " failed: " << static_cast<int>(loaded.failure);
    EXPECT_EQ(loaded.image->width, 24) << type;
    EXPECT_EQ(loaded.image->height, 16) << type;
  }
  g_object_unref(pixbuf);
  // A 1 x 1 GIF.
  const std::string gif = dir_ / "dot.gif";
  ASSERT_TRUE(testing::writeBytes(gif, std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                                                   "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                                                   35)));
  ImageLoad dot = codec_.load(gif, {});
  ASSERT_TRUE(dot.image) << static_cast<int>(dot.failure);
  EXPECT_EQ(dot.image->width, 1);
}

// A file larger than any image within the pixel budget can need is refused from its size, before
// a byte is read; one that grows past the bound while it is read stops there.
TEST_F(ImageLimitsTest, TheBytesReadAreBounded) {
  const std::string tail = dir_ / "tail.png";
  ASSERT_TRUE(testing::writeBlankPNG(tail, 64, 64));
  for (uint64_t size : {kMaxImageFileBytes + 1, uint64_t{8} << 30}) {
    ASSERT_EQ(::truncate(tail.c_str(), static_cast<off_t>(size)), 0);
    auto loaded = withinGuard(60, [&] { return codec_.load(tail, {}).failure; });
    ASSERT_TRUE(loaded) << size << " bytes: still reading";
    EXPECT_EQ(*loaded, ImageLoadFailure::tooLarge) << size;
  }
  ASSERT_EQ(::truncate(tail.c_str(), static_cast<off_t>(kMaxImageFileBytes)), 0);
  EXPECT_NE(codec_.load(tail, {}).failure, ImageLoadFailure::tooLarge) << "refused at the bound itself";

  // A BMP whose header is all there is when the decode starts; it grows to its full 12 MB once the
  // header has been read, past a bound of 4 MiB. With the bound it stops; without, it decodes.
  constexpr uint32_t kSide = 2000;
  const std::string growing = dir_ / "growing.bmp";
  const std::string header = bmpHeader(kSide, kSide);
  const off_t complete = static_cast<off_t>(header.size()) + static_cast<off_t>(kSide) * kSide * 3;
  auto growOnAdmission = [&](uint64_t) { return ::truncate(growing.c_str(), complete) == 0; };
  PixbufImageCodec bounded(ZQ_IMAGE_DECODER, DecodeLimits{.fileBytes = uint64_t{4} << 20});
  ASSERT_TRUE(testing::writeBytes(growing, header));
  EXPECT_EQ(bounded.load(growing, growOnAdmission).failure, ImageLoadFailure::tooLarge);
  ASSERT_TRUE(testing::writeBytes(growing, header));
  ImageLoad whole = codec_.load(growing, growOnAdmission);
  ASSERT_TRUE(whole.image) << static_cast<int>(whole.failure);
  EXPECT_EQ(whole.image->width, static_cast<int>(kSide));
  EXPECT_TRUE(decoderChildren().empty());
}

// A progressive JPEG of 4096 x 4096 (16 MP, well within the pixel budget) with 20,000 scans would
// keep a decoder busy for many minutes. It is stopped at kDecodeDeadline, its process gone.
TEST_F(ImageLimitsTest, AProgressiveScanBombIsStoppedAtTheDeadline) {
  const std::string bomb = dir_ / "scans.jpg";
  ASSERT_TRUE(testing::writeBytes(bomb, testing::progressiveJPEGBomb(4096, 20000)));
  const auto start = Clock::now();
  auto failure = withinGuard(10 * kDecodeDeadline.count() / 1000.0, [&] { return codec_.load(bomb, {}).failure; });
  ASSERT_TRUE(failure) << "still decoding at ten times the deadline";
  EXPECT_EQ(*failure, ImageLoadFailure::deadline);
  EXPECT_GE(Clock::now() - start, kDecodeDeadline);
  EXPECT_TRUE(decoderChildren().empty()) << "the decoder was left behind";
}

// A decode that cannot finish (its process is stopped once the header is read) is ended at its
// deadline: the call answers while the decode is still held, and nothing is left behind.
TEST_F(ImageLimitsTest, ADecodeThatCannotFinishEndsAtItsDeadline) {
  const std::string path = dir_ / "plain.png";
  ASSERT_TRUE(testing::writeBlankPNG(path, 640, 480));
  PixbufImageCodec quick(ZQ_IMAGE_DECODER, DecodeLimits{.deadline = std::chrono::milliseconds(1000)});
  std::vector<pid_t> held;
  auto stopDecoder = [&](uint64_t) {
    held = decoderChildren();
    for (pid_t pid : held) ::kill(pid, SIGSTOP);
    return true;
  };
  auto failure = withinGuard(30, [&] { return quick.load(path, stopDecoder).failure; });
  ASSERT_TRUE(failure) << "no answer while the decoder was held";
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(*failure, ImageLoadFailure::deadline);
  EXPECT_TRUE(decoderChildren().empty());
  EXPECT_NE(::kill(held[0], 0), 0) << "the held decoder is still there";
  // Not held, the same file decodes.
  EXPECT_TRUE(quick.load(path, {}).image);
}

// A decode needing more memory than its process may have fails in that process; the host's own
// memory is untouched.
TEST_F(ImageLimitsTest, ADecodePastItsMemoryLimitFails) {
  const std::string path = dir_ / "wide.png";
  ASSERT_TRUE(testing::writeBlankPNG(path, 8000, 8000));  // 192 MB as RGB
  PixbufImageCodec small(ZQ_IMAGE_DECODER, DecodeLimits{.memoryBytes = uint64_t{160} << 20});
  ImageLoad refused = small.load(path, {});
  EXPECT_FALSE(refused.image);
  EXPECT_NE(refused.failure, ImageLoadFailure::none);
  EXPECT_TRUE(codec_.load(path, {}).image) << "fails within kDecodeMemoryLimit";
}

// Recognition of a page of noise would run for minutes; with a deadline of 3 s the action answers
// the time-out soon after, and no later pass starts.
TEST_F(ImageLimitsTest, RecognitionStopsAtItsDeadline) {
  ImageActions actions({page_.replies, codec_, recognizer_,
                        [](std::function<void()> task) { return BackgroundWorkers::shared().post(std::move(task)); },
                        kImageMemoryBudget, kImageMemoryWait, std::chrono::milliseconds(3000)});
  const std::string noise = dir_ / "noise.png";
  ASSERT_TRUE(testing::writeSpecklePNG(noise, 6000, 4000));  // about half a minute of work, alone
  const auto start = Clock::now();
  auto reply = extract(actions, noise, 60);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(reply.error, kRecognitionTimedOut);
  EXPECT_GE(seconds, 3.0);
  std::printf("recognition of noise answered after %.1f s (deadline 3 s)\n", seconds);
}

}  // namespace
}  // namespace zq
