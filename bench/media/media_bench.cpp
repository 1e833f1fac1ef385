// Text recognition and JPEG compression as the image actions do them, against the tesseract
// command-line tool and ImageMagick's convert on the same files, in alternating rounds.
//   media_bench <rounds> <small.png> <page.png> <big.png> <work folder>
#include "capabilities/files/file_ops.h"
#include "capabilities/media/image_actions.h"
#include "platform/linux/pixbuf_image_codec.h"
#include "platform/linux/tesseract_text_recognizer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work) {
  auto began = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a tool to completion with its output discarded; OMP_THREAD_LIMIT=1 as the host runs its
// engine on one thread per recognition.
bool run(std::vector<std::string> argv) {
  std::vector<std::string> env = {"OMP_THREAD_LIMIT=1"};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
  }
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
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: media_bench <rounds> <small.png> <page.png> <big.png> <work folder>\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string small = argv[2], page = argv[3], big = argv[4], work = argv[5];
  zq::PixbufImageCodec codec;
  zq::TesseractTextRecognizer recognizer;
  const std::vector<std::string> languages = {"zh-Hans", "en-US"};

  // The first pass of image.extractText: decode, then accurate recognition in Chinese and English.
  auto ours = [&](const std::string& path, size_t* lines) {
    auto image = codec.load(path);
    if (!image) std::exit(1);
    auto result = recognizer.recognize(*image, zq::RecognitionLevel::accurate, languages);
    if (result.error) {
      std::fprintf(stderr, "recognition failed: %s\n", result.error->c_str());
      std::exit(1);
    }
    if (lines) *lines = result.observations.size();
  };
  auto cli = [&](const std::string& path) {
    if (!run({"tesseract", path, "-", "-l", "chi_sim+eng", "--oem", "1", "--psm", "3"})) {
      std::fprintf(stderr, "tesseract failed\n");
      std::exit(1);
    }
  };
  // image.compress: decode, JPEG at 0.8, write beside.
  auto compressOurs = [&] {
    auto image = codec.load(big);
    auto jpeg = image ? codec.encodeJPEG(*image, zq::ImageActions::jpegQuality(0.8)) : std::nullopt;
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
  double firstSmall = seconds([&] { ours(small, &smallLines); });  // loads the engine
  ours(page, &pageLines);
  struct Row {
    const char* label;
    std::vector<double> ours, peer;
  };
  Row rows[] = {{"recognition, small image", {}, {}}, {"recognition, full page", {}, {}},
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
    pair(rows[0], [&] { ours(small, nullptr); }, [&] { cli(small); });
    pair(rows[1], [&] { ours(page, nullptr); }, [&] { cli(page); });
    pair(rows[2], compressOurs, compressConvert);
  }
  std::printf("%d rounds, medians (small image: %zu lines, full page: %zu lines)\n", rounds, smallLines, pageLines);
  std::printf("%-34s %12s %12s %8s\n", "", "host", "peer", "peer/host");
  for (const Row& row : rows) {
    double a = median(row.ours), b = median(row.peer);
    std::printf("%-34s %10.0f ms %10.0f ms %8.2f\n", row.label, a * 1000, b * 1000, b / a);
  }
  std::printf("first recognition in the process (engine load included): %.0f ms\n", firstSmall * 1000);
  std::printf("peers: the tesseract tool (chi_sim+eng, LSTM, one thread), ImageMagick convert -quality 80\n");
  return 0;
}
