// Round trip of shell.run against its floor, and many runs side by side.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_APP=OFF
//   make -C build-bench shell_bench && ./build-bench/shell_bench [runs]
//
// In alternating rounds (the order flips every round, so a burst of load elsewhere hits every
// series alike), each of `runs` times:
// 1. runShell with `true`: from the call to the reply reaching a fake web view on the main loop.
// 2. The same job run on the calling thread (no worker, no hop to the main loop).
// 3. The floor: spawning bash as sh with `-c true` directly and waiting for it (what the runner
//    starts), and dash as /bin/sh for reference.
// Then 32 concurrent `sleep 1` runs: wall time until the last reply, and the same 32 shells spawned
// directly as the floor.
#include "bridge/reply_channels.h"
#include "capabilities/shell/process_group_registry.h"
#include "capabilities/shell/shell_execution.h"
#include "capabilities/shell/shell_runner.h"
#include "platform/glib_event_loop.h"
#include "platform/web_view.h"
#include "support/spawn.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts the replies it is asked to evaluate.
class CountingWebView : public zq::WebView {
 public:
  void evaluateScript(const std::string&, zq::ScriptCompletion done) override {
    ++replies;
    if (done) done({});
  }
  void callAsyncFunction(const std::string& body, zq::ScriptCompletion done) override {
    evaluateScript(body, std::move(done));
  }
  void loadURL(const std::string&) override {}
  void loadHTML(const std::string&) override {}
  void loadFile(const std::string&, const std::string&) override {}
  std::string currentURL() const override { return ""; }
  int replies = 0;
};

// Blocks in the main context until `done` (the reply hop wakes it, so no polling delay is added).
void runMainLoopUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(g_main_context_default(), TRUE);
}

struct Stats {
  double p50, p99, mean, max;
};

Stats summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99), sum / ms.size(), ms.back()};
}

void print(const char* label, const Stats& s) {
  std::printf("%-44s p50 %7.3f ms  p99 %7.3f ms  mean %7.3f ms  max %7.3f ms\n", label, s.p50, s.p99, s.mean, s.max);
}

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One spawn of `program` as sh with `-c true`, waited for: the floor of a run.
double spawnOnce(const std::string& program) {
  auto start = SteadyClock::now();
  zq::SpawnRequest request;
  request.program = program;
  request.args = {"/bin/sh", "-c", "true"};
  request.stdinFd = -2;
  request.newProcessGroup = true;
  auto spawned = zq::spawnProcess(request);
  if (!spawned.ok()) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.errorText().c_str());
    std::exit(1);
  }
  zq::waitForChild(spawned.pid);
  return msSince(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  char folderTemplate[] = "/tmp/zqbench.XXXXXX";
  std::string dataFolder = ::mkdtemp(folderTemplate);

  zq::GlibEventLoop loop;
  CountingWebView view;
  zq::ReplyChannels replies(loop, [&] { return &view; }, {});
  zq::ShellRunner runner(replies, {}, "/nonexistent/bin", dataFolder);
  const zq::Json trueParams = {{"command", "true"}, {"args", zq::Json::array()}};

  std::printf("shell.run of `true` against its floor: %d runs each in alternating rounds (shell: %s)\n", runs,
              zq::shellProgram().c_str());
  zq::ProcessGroupRegistry registry(dataFolder + "/direct");
  zq::ShellJob job;
  job.commandLine = "true";
  job.command = "true";
  job.environment = runner.spawnEnvStrings();
  job.outputLimit = zq::ShellRunner::kDefaultOutputLimit;
  int serial = 0;
  auto roundTrip = [&] {
    int before = view.replies;
    auto start = SteadyClock::now();
    runner.runShell("r" + std::to_string(++serial), trueParams);
    runMainLoopUntil([&] { return view.replies > before; });
    return msSince(start);
  };
  auto direct = [&] {
    auto start = SteadyClock::now();
    zq::executeShellJob(job, registry);
    return msSince(start);
  };
  const std::string bash = "/bin/bash";
  const std::string dash = "/bin/sh";
  struct Series {
    const char* label;
    std::function<double()> once;
    std::vector<double> times;
    std::vector<double> roundMedians;
  };
  std::vector<Series> series = {
      {"runShell(true) -> reply in web view", roundTrip, {}, {}},
      {"executeShellJob(true) on the calling thread", direct, {}, {}},
      {"floor: spawn bash (as sh) -c true + wait", [&] { return spawnOnce(bash); }, {}, {}},
      {"floor: spawn /bin/sh (dash) -c true + wait", [&] { return spawnOnce(dash); }, {}, {}},
  };
  for (auto& s : series) {  // warm-up
    for (int i = 0; i < 20; ++i) s.once();
  }
  const int perRound = 20;
  const int rounds = std::max(1, runs / perRound);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < series.size(); ++k) {
      Series& s = series[round % 2 == 0 ? k : series.size() - 1 - k];
      std::vector<double> these;
      for (int i = 0; i < perRound; ++i) these.push_back(s.once());
      s.roundMedians.push_back(median(these));
      s.times.insert(s.times.end(), these.begin(), these.end());
    }
  }
  for (const auto& s : series) {
    print(s.label, summarise(s.times));
    std::printf("%-44s median of %d round medians %7.3f ms\n", "", rounds, median(s.roundMedians));
  }
  double floor = summarise(series[2].times).p50;
  std::printf("p50 above the bash floor: runShell %+.3f ms, executeShellJob %+.3f ms\n",
              summarise(series[0].times).p50 - floor, summarise(series[1].times).p50 - floor);

  const int concurrent = 32;
  const zq::Json sleepParams = {{"command", "sleep"}, {"args", {"1"}}};
  int before = view.replies;
  auto start = SteadyClock::now();
  for (int i = 0; i < concurrent; ++i) runner.runShell("s" + std::to_string(i), sleepParams);
  runMainLoopUntil([&] { return view.replies >= before + concurrent; });
  std::printf("%d concurrent `sleep 1` runs: all replies after %.3f s\n", concurrent, msSince(start) / 1000.0);

  // Floor: the same number of shells started directly and waited for.
  start = SteadyClock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < concurrent; ++i) {
    zq::SpawnRequest request;
    request.program = zq::shellProgram();
    request.args = {"/bin/sh", "-c", "sleep 1"};
    request.stdinFd = -2;
    pids.push_back(zq::spawnProcess(request).pid);
  }
  for (pid_t pid : pids) zq::waitForChild(pid);
  std::printf("floor: %d shells `sleep 1` spawned directly: all ended after %.3f s\n", concurrent,
              msSince(start) / 1000.0);

  std::error_code ec;
  std::filesystem::remove_all(dataFolder, ec);
  return 0;
}
