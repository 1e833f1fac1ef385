// The image actions over the real decoder, encoder and Tesseract, on images made at test time.
#include "../unit/reply_collector.h"
#include "capabilities/media/image_actions.h"
#include "hostile_images.h"
#include "platform/linux/pixbuf_image_codec.h"
#include "platform/linux/tesseract_text_recognizer.h"
#include "resident_memory.h"
#include "support/background_workers.h"
#include "unwritten_fifo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace zq {
namespace {

using testing::ReplyCollector;
using testing::resetPeakResident;
using testing::statusKiB;
using testing::TempDir;

// Drives text extraction and JPEG compression through ImageActions with the real codec and
// recogniser, and checks the replies, the files written and the memory used. A test makes its
// inputs in a temporary folder, sends an action under a fresh id, and waits for the reply with
// that id while a background worker does the job. Some tests call the codec or the recogniser
// directly, where the pixels or an error text are what matter. The memory tests depend on order:
// the baseline is read before the work, and a peak counts only from the last reset.
off_t fileSize(const std::string& path) {
  struct stat st {};
  // A failed stat gives -1, which no real file size equals.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ImageEnginesTest : public ::testing::Test {
 protected:
  ImageEnginesTest()
      : actions_({page_.replies, codec_, recognizer_,
                  [](std::function<void()> task) { return BackgroundWorkers::shared().post(std::move(task)); }}) {}

  // Blocks the test thread until the worker's reply arrives; after 120 seconds without one, a
  // default Reply is returned in its place.
  ReplyCollector::Reply extract(const std::string& path) {
    std::string id = "x" + std::to_string(++counter_);
    actions_.extractText(id, {{"path", path}});
    return page_.await(id, 120).value_or(ReplyCollector::Reply{});
  }
  // Quality is passed as Json so that a test can send the integers 0 and 1 as well as fractions,
  // just as written.
  ReplyCollector::Reply compress(const std::string& path, const Json& quality) {
    std::string id = "c" + std::to_string(++counter_);
    actions_.compressImg(id, {{"path", path}, {"quality", quality}});
    return page_.await(id, 60).value_or(ReplyCollector::Reply{});
  }

  TempDir dir_;
  ReplyCollector page_;
  PixbufImageCodec codec_{ZQ_IMAGE_DECODER};
  TesseractTextRecognizer recognizer_;
  // Declared after the collector, codec and recogniser because its constructor is handed all
  // three; members are built in declaration order and destroyed in reverse, so it also goes first.
  ImageActions actions_;
  // Shared by both helpers and by the test that builds its own ids, so no two requests in one test
  // wait under the same id.
  int counter_ = 0;
};

TEST_F(ImageEnginesTest, ReadsEnglishAndChineseLines) {
  const std::string path = dir_ / "lines.png";
  ASSERT_TRUE(testing::renderTextPNG(path, {"Invoice total 4096 dollars", "你好世界 文字识别"}, 900, 260));
  auto reply = extract(path);
  ASSERT_FALSE(reply.error) << *reply.error;
  const std::string text = reply.data["text"];
  // Only distinctive words are looked for, so a misread character elsewhere, in "total" for
  // instance, does not fail the test.
  for (const char* word : {"Invoice", "4096", "dollars", "你好", "识别"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " not in: " << text;
  }
  EXPECT_EQ(reply.data["mode"], "accurate");
  EXPECT_EQ(reply.data["lineCount"], 2);
  EXPECT_GT(reply.data["confidence"].get<double>(), 0.5);
  EXPECT_LE(reply.data["confidence"].get<double>(), 1.0);
}

// Finding nothing is a success with empty text, not an error. The mode shows how far the search
// went: the page with text above was answered as "accurate", this one as "fast-default".
TEST_F(ImageEnginesTest, AnImageWithoutTextRunsEveryPass) {
  const std::string path = dir_ / "blank.png";
  ASSERT_TRUE(testing::renderTextPNG(path, {}, 640, 480));
  auto reply = extract(path);
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ(reply.data, (Json{{"text", ""}, {"lineCount", 0}, {"confidence", 0}, {"mode", "fast-default"}}));
}

TEST_F(ImageEnginesTest, FilesThatAreNoImagesFailToLoad) {
  testing::writeFile(dir_ / "notes.txt", "just some text, not an image\n");
  EXPECT_EQ(extract(dir_ / "notes.txt").error, "图片加载失败");
  EXPECT_EQ(extract(dir_ / "missing.png").error, "图片加载失败");
  EXPECT_EQ(extract(dir_.path()).error, "图片加载失败");
  EXPECT_EQ(compress(dir_ / "notes.txt", 0.5).error, "压缩失败");
}

// A FIFO nobody writes to, an endless device and a folder are refused without waiting: the path
// is opened only when it is a regular file.
TEST_F(ImageEnginesTest, AnythingButARegularFileIsRefusedAtOnce) {
  testing::UnwrittenFifo fifo(dir_ / "pipe.png");
  ASSERT_TRUE(fifo.made());
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so an attempt to read either would show up as a missing reply.
  for (const std::string& path : {fifo.path(), std::string("/dev/zero"), dir_.path()}) {
    std::string id = "x" + std::to_string(++counter_);
    actions_.extractText(id, {{"path", path}});
    // Waits 5 seconds rather than the helper's 120, and keeps the optional, so that no answer and
    // a wrong answer fail with different messages.
    auto reply = page_.await(id, 5, false);
    ASSERT_TRUE(reply) << path << " was not answered";
    EXPECT_EQ(reply->error, "图片加载失败") << path;
    id = "c" + std::to_string(++counter_);
    actions_.compressImg(id, {{"path", path}, {"quality", 0.5}});
    reply = page_.await(id, 5, false);
    ASSERT_TRUE(reply) << path << " was not answered";
    EXPECT_EQ(reply->error, "压缩失败") << path;
  }
}

// Images claiming more pixels than the budget are refused from their header: nothing is decoded.
TEST_F(ImageEnginesTest, ImagesPastThePixelBudgetAreRefusedFromTheirHeader) {
  // Ties the cases below to the real limit: if the budget changes, this stops compiling instead of
  // letting "one row past" quietly lose its meaning.
  static_assert(uint64_t{16384} * 8192 == kMaxImagePixels);
  struct Case {
    const char* label;
    uint32_t width, height;
    bool allRows;
  };
  // The budget is on the product, not on either side. 16384 x 8193 is 16,384 pixels over;
  // 1,000,000 x 135 is 135,000,000 against 134,217,728, and at 134 rows it would fit.
  const Case cases[] = {
      {"one row past the budget, every row present", 16384, 8193, true},
      {"a header claiming 50000 x 50000", 50000, 50000, false},
      {"a strip a million pixels wide", 1000000, 135, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_ / ("bomb" + std::to_string(++n) + ".png");
    ASSERT_TRUE(testing::writeBlankPNG(path, c.width, c.height, c.allRows));
    // Without the reset, VmHWM would still hold the peak of an earlier case or test and the
    // difference below would mean nothing.
    ASSERT_TRUE(resetPeakResident());
    const long before = statusKiB("VmRSS");
    ASSERT_EQ(compress(path, 0.5).error, "压缩失败") << c.label;
    EXPECT_EQ(extract(path).error, "图片加载失败") << c.label;
    // The limit is 64 MiB, in KiB. The first case alone would need about 384 MiB as RGB, so
    // decoded pixels held in this process cannot hide under it.
    EXPECT_LT(statusKiB("VmHWM") - before, 64 * 1024) << c.label << ": decoded anyway";
  }
}

// The largest accepted image is held once: the decoder's own pixels become the image's.
TEST_F(ImageEnginesTest, TheLargestAcceptedImageIsDecodedIntoOneCopy) {
  const std::string path = dir_ / "largest.png";
  ASSERT_TRUE(testing::writeBlankPNG(path, 16384, 8192));
  ASSERT_TRUE(resetPeakResident());
  const long before = statusKiB("VmRSS");
  auto image = codec_.load(path, {}).image;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16384);
  EXPECT_EQ(image->height, 8192);
  ASSERT_EQ(image->rgb.size(), size_t{16384} * 8192 * 3);
  EXPECT_EQ(image->rgb[image->rgb.size() - 1], 0);
  // VmHWM is in KiB, hence the 1024. One copy costs 3 bytes a pixel and two would cost 6; the half
  // byte of slack is 64 MiB over this many pixels.
  const double bytesPerPixel = (statusKiB("VmHWM") - before) * 1024.0 / kMaxImagePixels;
  EXPECT_LT(bytesPerPixel, 3.5);  // its three bytes a pixel, once
  // The image must be dropped before resident memory is read again, or its 384 MiB would still be
  // counted.
  image.reset();
  EXPECT_LT(statusKiB("VmRSS") - before, 32 * 1024) << "the pixels were not given back";
}

// A large recognition keeps nothing once it has replied: the engines' own first-use caches aside
// (taken by a first round), the memory goes back to the system.
TEST_F(ImageEnginesTest, MemoryIsGivenBackAfterTheReply) {
  BackgroundWorkers oneThread(std::chrono::seconds(120), 1);  // one thread: one set of engines
  ImageActions actions({page_.replies, codec_, recognizer_,
                        [&](std::function<void()> task) { return oneThread.post(std::move(task)); }});
  const std::string speckles = dir_ / "speckles.png";
  ASSERT_TRUE(testing::writeSpecklePNG(speckles, 3000, 2000));
  long before = 0;
  // The baseline is taken anew in each round, so after the loop it is the reading from before the
  // second one, with the first round's caches already included.
  for (const char* id : {"first", "second"}) {
    before = statusKiB("VmRSS");
    actions.extractText(id, {{"path", speckles}});
    ASSERT_TRUE(page_.await(id, 300)) << id;
  }
  // The worker's task ends after its reply; the one thread takes another task only once it is idle.
  ASSERT_TRUE(testing::waitFor([&] { return oneThread.post([] {}); }, 30));
  // The page is 3000 x 2000 x 3 bytes, about 17 MiB, so even a single RGB copy kept resident would
  // break the 16 MiB limit.
  EXPECT_LT(statusKiB("VmRSS") - before, 16 * 1024) << "kept after the reply (KiB)";
}

TEST_F(ImageEnginesTest, RecognitionLanguages) {
  // Unknown codes are the recogniser's error; the default is English.
  DecodedImage image;
  image.width = image.height = 8;
  image.rgb.assign(8 * 8 * 3, 255);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto result = recognizer_.recognize(image, RecognitionLevel::fast, std::vector<std::string>{"tlh"}, later);
  EXPECT_EQ(result.error, "Unsupported recognition language: tlh");
  EXPECT_EQ(TesseractTextRecognizer::tesseractLanguage("zh-Hans"), "chi_sim");
  EXPECT_EQ(TesseractTextRecognizer::tesseractLanguage("en-US"), "eng");
  EXPECT_EQ(TesseractTextRecognizer::tesseractLanguage("english"), std::nullopt);
  // The temporary folder holds no language data. With no language given the default applies, so a
  // supported code fails here for lack of data, a different error from the unsupported one above.
  TesseractTextRecognizer noData(dir_.path());
  result = noData.recognize(image, RecognitionLevel::fast, std::nullopt, later);
  EXPECT_EQ(result.error, "Language data not installed: eng");
}

TEST_F(ImageEnginesTest, CompressWritesARealJpegNamedAfterTheSource) {
  const std::string folder = dir_ / "shots.2024";  // a dot in a folder name is not an extension
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::vector<std::string> lines = {"Compression sample", "压缩测试"};
  for (const char* name : {"photo.png", "archive.tar.png", "noext"}) {
    ASSERT_TRUE(testing::renderTextPNG(folder + "/" + name, lines, 640, 360));
  }
  // Order matters: the last source is the file the first row writes. It also shows that an
  // existing "_compressed" is kept and a second one added, and that only the last extension is
  // dropped.
  const std::pair<const char*, const char*> names[] = {{"photo.png", "photo_compressed.jpg"},
                                                       {"archive.tar.png", "archive.tar_compressed.jpg"},
                                                       {"noext", "noext_compressed.jpg"},
                                                       {"photo_compressed.jpg", "photo_compressed_compressed.jpg"}};
  for (const auto& [source, output] : names) {
    auto reply = compress(folder + "/" + source, 0.8);
    ASSERT_FALSE(reply.error) << source << ": " << *reply.error;
    const std::string written = folder + "/" + output;
    EXPECT_EQ(reply.data["outputPath"], written);
    std::string bytes = testing::readFile(written);
    ASSERT_GT(bytes.size(), 4u);
    // A JPEG opens with the start marker FF D8 and the FF of the next marker, and closes with FF
    // D9, so the two checks together also catch a file cut short.
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << output;
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << output;
    EXPECT_EQ(reply.data["compressedSize"], bytes.size());
    GdkPixbuf* decoded = gdk_pixbuf_new_from_file(written.c_str(), nullptr);
    ASSERT_TRUE(decoded) << output;
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 640);
    EXPECT_EQ(gdk_pixbuf_get_height(decoded), 360);
    g_object_unref(decoded);
  }
  // The uncompressed size counts every pixel (an opaque PNG: three samples each), far above the
  // PNG's.
  auto reply = compress(folder + "/photo.png", 1);
  EXPECT_EQ(reply.data["originalSize"], ImageActions::uncompressedTiffSize(640, 360, false));
  EXPECT_GT(reply.data["originalSize"].get<int64_t>(), 5 * fileSize(folder + "/photo.png"));
  // Saved before the reply is reused: the next call, at quality 0, writes to the same output path,
  // so the file size checked last belongs to that second result.
  const auto best = reply.data["compressedSize"].get<int64_t>();
  reply = compress(folder + "/photo.png", 0);
  EXPECT_LT(reply.data["compressedSize"].get<int64_t>() * 2, best);
  EXPECT_EQ(reply.data["compressedSize"], fileSize(folder + "/photo_compressed.jpg"));
}

TEST_F(ImageEnginesTest, TransparencyBecomesWhiteAndOrientationIsApplied) {
  const std::string clear = dir_ / "clear.png";
  ASSERT_TRUE(testing::renderTextPNG(clear, {"Ink"}, 200, 100, "WenQuanYi Micro Hei 28", true));
  auto image = codec_.load(clear, {}).image;
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->hasAlpha);
  // Pixels are packed row by row, three bytes each: row 99, column 199 of a 200-wide image is
  // pixel 19,999, whose first sample is at 59,997.
  EXPECT_EQ(image->rgb[(99 * 200 + 199) * 3], 255);  // an untouched corner: white, not black
  auto reply = compress(clear, 0.9);
  ASSERT_FALSE(reply.error);
  auto written = codec_.load(dir_ / "clear_compressed.jpg", {}).image;
  ASSERT_TRUE(written);
  // JPEG is lossy, so white is accepted from 246 up rather than as exactly 255.
  EXPECT_GT(written->rgb[(99 * 200 + 199) * 3], 245);

  // Orientation 6: stored 60x40 with the dark half on the left, shown turned clockwise (40x60,
  // dark half on top).
  const std::string turned = dir_ / "turned.jpg";
  ASSERT_TRUE(testing::writeOrientedJPEG(turned, 60, 40, 6));
  image = codec_.load(turned, {}).image;
  ASSERT_TRUE(image);
  // Width and height have changed places, so the indexes below step by 40 a row: row 5 lies in the
  // dark top half, row 55 in the light bottom one.
  EXPECT_EQ(image->width, 40);
  EXPECT_EQ(image->height, 60);
  EXPECT_LT(image->rgb[(5 * 40 + 20) * 3], 40);    // top: dark
  EXPECT_GT(image->rgb[(55 * 40 + 20) * 3], 215);  // bottom: light
}

TEST_F(ImageEnginesTest, WebPIsReadThroughItsLoader) {
  const std::string png = dir_ / "w.png", webp = dir_ / "w.webp";
  ASSERT_TRUE(testing::renderTextPNG(png, {"WebP"}, 120, 80));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_TRUE(pixbuf);
  bool saved = gdk_pixbuf_save(pixbuf, webp.c_str(), "webp", nullptr, nullptr);
  // Released before the assertion, which leaves the test at once on failure and would otherwise
  // leak the pixbuf.
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << "the WebP loader is not installed";
  auto image = codec_.load(webp, {}).image;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 120);
  EXPECT_EQ(image->height, 80);
}

}  // namespace
}  // namespace zq
