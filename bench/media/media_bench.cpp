// Text recognition and JPEG compression as the image actions do them, against the tesseract
// command-line tool and ImageMagick's convert on the same files, in alternating rounds; then the
// peak memory of decoding and compressing the largest accepted image (kMaxImagePixels), in bytes
// a pixel, against a plain gdk-pixbuf decode in the same process.
//   media_bench <rounds> <small.png> <page.png> <big.png> <work folder>
#include "capabilities/media/image_actions.h"
#include "platform/linux/pixbuf_image_codec.h"
#include "platform/linux/tesseract_text_recognizer.h"
#include "support/file_ops.h"
#include "support/free_memory.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Runs the host's codec and recognizer in this process and the command-line peers as child
// processes, and compares medians of wall-clock time. main first does an untimed-by-the-rounds
// pass that loads the engine, then collects pairs of timings into one row per task and prints
// them. measureLargest follows with its own generated images and compares peak resident memory
// instead of time. A failed decode, recognition, tool run or write ends the program with status 1,
// so a printed table holds completed work.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, so work done by a child process counts as long as the callback waits for it, as
// run does.
double seconds(const std::function<void()>& work) {
  auto began = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// Needs at least one value. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a tool to completion with its output discarded; OMP_THREAD_LIMIT=1 as the host runs its
// engine on one thread per recognition.
bool run(std::vector<std::string> argv) {
  // The forced setting goes in first and an inherited one is skipped below, so the child sees a
  // single value for this variable.
  std::vector<std::string> env = {"OMP_THREAD_LIMIT=1"};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
  }
  // These arrays only borrow the strings' buffers, so argv and env must stay unchanged until the
  // spawn has returned. Both need the closing null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for a bare name such as tesseract, and returns the error number directly instead
  // of setting errno.
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool killed by a signal counts as failed, just like one with a nonzero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the name match whole. For "VmRSS:   1234 kB", stol skips the blanks and
    // stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak memory the work adds to this process, in bytes a pixel of a `pixels`-pixel image.
double peakBytesPerPixel(uint64_t pixels, const std::function<void()>& work) {
  // Freed memory that is still resident would raise the starting level and could be reused by the
  // work without showing in the peak.
  zq::returnFreeMemory();
  // The temporary stream closes at the end of this statement, so the reset has reached the kernel
  // before the starting level is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the resident size
  const long before = statusKiB("VmRSS");
  work();
  const long peak = statusKiB("VmHWM");
  zq::returnFreeMemory();
  // The fields are in KiB: growth of 393216 KiB over 134217728 pixels is 3 bytes a pixel.
  return (peak - before) * 1024.0 / static_cast<double>(pixels);
}

// A photo-like picture of width x height (smooth colour with noise), with or without an alpha
// channel, saved in `type` ("jpeg" or "png").
bool writeLargest(const std::string& path, int width, int height, bool alpha, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  if (!pixbuf) return false;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = alpha ? 4 : 3;
  // A fixed seed gives the same noise, and so the same picture, on every run.
  uint32_t seed = 1;
  for (int y = 0; y < height; ++y) {
    // Rows are found through the stride, since a row may carry padding after its last pixel.
    guchar* p = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += channels) {
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7. The low bits of such a
      // generator repeat with short periods.
      const int noise = static_cast<int>(seed >> 28) - 8;
      // Integer division makes a left-to-right ramp: at width 16384, red goes from 58 to 243
      // before noise.
      p[0] = static_cast<guchar>(std::clamp(58 + 186 * x / width + noise, 0, 255));
      p[1] = static_cast<guchar>(std::clamp(110 + 101 * y / height + noise, 0, 255));
      p[2] = static_cast<guchar>(std::clamp(165 - 71 * x / width + noise, 0, 255));
      // Runs from 128 in the top row to 254 in the bottom row at height 8192, so every pixel is
      // partly transparent.
      if (alpha) p[3] = static_cast<guchar>(128 + 127 * y / height);
    }
  }
  gboolean saved = std::strcmp(type, "png") == 0
                       ? gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, "compression", "1", nullptr)
                       : gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, "quality", "90", nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// Peak memory of the largest accepted image: the host's decode and compression against a plain
// gdk-pixbuf decode, and against the previous way (a decode, then a packed copy of the pixels).
void measureLargest(int rounds, const std::string& work, zq::PixbufImageCodec& codec) {
  const int width = 16384, height = 8192;
  const uint64_t pixels = uint64_t{width} * height;
  // The results are labelled as the largest accepted image, so a changed limit stops the run
  // instead of giving mislabelled figures.
  if (pixels != zq::kMaxImagePixels) {
    std::fprintf(stderr, "the largest image no longer matches the budget\n");
    std::exit(1);
  }
  struct Image {
    const char* label;
    std::string path;
  };
  const Image images[] = {{"RGB JPEG", work + "/largest.jpg"}, {"RGBA PNG", work + "/largest.png"}};
  if (!writeLargest(images[0].path, width, height, false, "jpeg") ||
      !writeLargest(images[1].path, width, height, true, "png")) {
    std::fprintf(stderr, "the largest images could not be written\n");
    std::exit(1);
  }
  // Each round decodes every image several times, hence the cap of 5. main passes at least 1,
  // which median needs.
  const int memoryRounds = std::min(rounds, 5);
  std::printf("\npeak memory, largest accepted image (%dx%d = %llu pixels), %d rounds, medians, bytes a pixel\n", width,
              height, static_cast<unsigned long long>(pixels), memoryRounds);
  std::printf("%-34s %8s %10s %10s %8s %8s\n", "", "host", "gdk-pixbuf", "previous", "gp/host", "prev/host");
  for (const Image& image : images) {
    auto host = [&] {
      auto decoded = codec.load(image.path, {}).image;
      if (!decoded) std::exit(1);
    };
    auto plain = [&] {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image.path.c_str(), nullptr);
      if (!pixbuf) std::exit(1);
      g_object_unref(pixbuf);
    };
    auto previous = [&] {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image.path.c_str(), nullptr);
      if (!pixbuf) std::exit(1);
      const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
      const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
      // Adds 3 bytes a pixel, 402653184 bytes at this size, while the pixbuf is still held, so the
      // peak covers both buffers.
      std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
      const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
      for (int y = 0; y < h; ++y) {
        // Steps by the source's channel count but copies three bytes, which drops the alpha of an
        // RGBA image.
        for (int x = 0; x < w; ++x) std::memcpy(&rgb[(static_cast<size_t>(y) * w + x) * 3], in + y * stride + x * n, 3);
      }
      g_object_unref(pixbuf);
    };
    // Includes the decode, as plainCompress does, so the two peaks cover the same steps.
    auto hostCompress = [&] {
      auto decoded = codec.load(image.path, {}).image;
      if (!decoded || !codec.encodeJPEG(*decoded, 80)) std::exit(1);
    };
    auto plainCompress = [&] {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image.path.c_str(), nullptr);
      gchar* buffer = nullptr;
      gsize size = 0;
      if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "80", nullptr)) {
        std::exit(1);
      }
      g_free(buffer);
      g_object_unref(pixbuf);
    };
    std::vector<double> decodeHost, decodePlain, decodePrevious, compressHost, compressPlain;
    for (int r = 0; r < memoryRounds; ++r) {
      // Odd rounds run the whole sequence backwards, so no variant always follows the same
      // neighbour.
      if (r % 2 == 0) {
        decodeHost.push_back(peakBytesPerPixel(pixels, host));
        decodePlain.push_back(peakBytesPerPixel(pixels, plain));
        decodePrevious.push_back(peakBytesPerPixel(pixels, previous));
        compressHost.push_back(peakBytesPerPixel(pixels, hostCompress));
        compressPlain.push_back(peakBytesPerPixel(pixels, plainCompress));
      } else {
        compressPlain.push_back(peakBytesPerPixel(pixels, plainCompress));
        compressHost.push_back(peakBytesPerPixel(pixels, hostCompress));
        decodePrevious.push_back(peakBytesPerPixel(pixels, previous));
        decodePlain.push_back(peakBytesPerPixel(pixels, plain));
        decodeHost.push_back(peakBytesPerPixel(pixels, host));
      }
    }
    // The ratios divide the peer by the host, so a value above 1 means the host needed less
    // memory.
    const double h = median(decodeHost), g = median(decodePlain), p = median(decodePrevious);
    std::printf("%-34s %8.2f %10.2f %10.2f %8.2f %8.2f\n", (std::string("decode, ") + image.label).c_str(), h, g, p,
                g / h, p / h);
    const double ch = median(compressHost), cg = median(compressPlain);
    std::printf("%-34s %8.2f %10.2f %10s %8.2f %8s\n", (std::string("decode + JPEG, ") + image.label).c_str(), ch, cg,
                "-", cg / ch, "-");
  }
  std::printf(
      "peers: gdk_pixbuf_new_from_file (+ gdk_pixbuf_save_to_buffer); previous: that decode and a packed\n"
      "RGB copy, as the host did before. ImageMagick's convert refuses this size under Debian's policy.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: media_bench <rounds> <small.png> <page.png> <big.png> <work folder>\n");
    return 2;
  }
  // Text that is not a number becomes 0 and is raised to 1, so each series has a value for its
  // median.
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string small = argv[2], page = argv[3], big = argv[4], work = argv[5];
  zq::PixbufImageCodec codec(ZQ_IMAGE_DECODER);
  zq::TesseractTextRecognizer recognizer;
  const std::vector<std::string> languages = {"zh-Hans", "en-US"};

  // The first pass of image.extractText: decode, then accurate recognition in Chinese and English.
  auto ours = [&](const std::string& path, size_t* lines) {
    // Decoding is part of the timed work because the command-line tool also has to read and decode
    // the file.
    auto image = codec.load(path, {}).image;
    if (!image) std::exit(1);
    // The deadline starts after the decode, so a slow decode does not use up recognition time.
    auto result = recognizer.recognize(*image, zq::RecognitionLevel::accurate, languages,
                                       std::chrono::steady_clock::now() + zq::kRecognitionDeadline);
    if (result.error) {
      std::fprintf(stderr, "recognition failed: %s\n", result.error->c_str());
      std::exit(1);
    }
    if (lines) *lines = result.observations.size();
  };
  auto cli = [&](const std::string& path) {
    // The languages match the host's pair, and "-" sends the text to standard output, which run
    // discards.
    if (!run({"tesseract", path, "-", "-l", "chi_sim+eng", "--oem", "1", "--psm", "3"})) {
      std::fprintf(stderr, "tesseract failed\n");
      std::exit(1);
    }
  };
  // image.compress: decode, JPEG at 0.8, write beside.
  auto compressOurs = [&] {
    auto image = codec.load(big, {}).image;
    auto jpeg = image ? codec.encodeJPEG(*image, zq::ImageActions::jpegQuality(0.8)) : std::nullopt;
    // A failed decode leaves jpeg empty, so one test covers both steps. A true result from the
    // write is treated as failure.
    if (!jpeg || zq::fileops::writeFileReplacing(zq::ImageActions::compressedPath(work + "/ours.png"), *jpeg)) {
      std::fprintf(stderr, "compression failed\n");
      std::exit(1);
    }
  };
  auto compressConvert = [&] {
    if (!run({"/usr/bin/convert", big, "-quality", "80", work + "/convert.jpg"})) {
      std::fprintf(stderr, "convert failed\n");
      std::exit(1);
    }
  };

  size_t smallLines = 0, pageLines = 0;
  // Has to come before the rounds: the engine's loading time is reported on its own line and stays
  // out of the medians.
  double firstSmall = seconds([&] { ours(small, &smallLines); });  // loads the engine
  ours(page, &pageLines);
  struct Row {
    const char* label;
    std::vector<double> ours, peer;
  };
  // The rounds below address these rows by index, so their order must match the pair calls.
  Row rows[] = {{"recognition, small image", {}, {}},
                {"recognition, full page", {}, {}},
                {"JPEG compression, 4000x3000 PNG", {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so neither always meets a warmer cache.
    bool oursFirst = r % 2 == 0;
    auto pair = [&](Row& row, const std::function<void()>& a, const std::function<void()>& b) {
      if (oursFirst) {
        row.ours.push_back(seconds(a));
        row.peer.push_back(seconds(b));
      } else {
        row.peer.push_back(seconds(b));
        row.ours.push_back(seconds(a));
      }
    };
    pair(
        rows[0], [&] { ours(small, nullptr); }, [&] { cli(small); });
    pair(
        rows[1], [&] { ours(page, nullptr); }, [&] { cli(page); });
    pair(rows[2], compressOurs, compressConvert);
  }
  std::printf("%d rounds, medians (small image: %zu lines, full page: %zu lines)\n", rounds, smallLines, pageLines);
  std::printf("%-34s %12s %12s %8s\n", "", "host", "peer", "peer/host");
  for (const Row& row : rows) {
    double a = median(row.ours), b = median(row.peer);
    // Medians are in seconds: 0.5 for the host and 1.2 for the peer print as 500 ms, 1200 ms and
    // 2.40.
    std::printf("%-34s %10.0f ms %10.0f ms %8.2f\n", row.label, a * 1000, b * 1000, b / a);
  }
  std::printf("first recognition in the process (engine load included): %.0f ms\n", firstSmall * 1000);
  std::printf("peers: the tesseract tool (chi_sim+eng, LSTM, one thread), ImageMagick convert -quality 80\n");
  // Coming last keeps the writing and decoding of the huge images out of the timed rounds.
  measureLargest(rounds, work, codec);
  return 0;
}
