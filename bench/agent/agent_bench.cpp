// "app.startZavService" against starting the agent by hand, with the fake agent
// (tests/fixtures/agent/fake_zav.js) and the machine's node.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_APP=OFF
//   make -C build-bench agent_bench && ./build-bench/agent_bench [rounds]
//
// In alternating rounds (the order flips every round, so load elsewhere hits both series alike):
// 1. The launcher: a fresh launch from the call to its reply, and on until the service's port
//    answers; then, once the service has written its address, a reuse call (own child, log scan
//    and port probe) to its reply.
// 2. The floor: node started directly with the same arguments until its port answers.
// Ports are polled every 0.5 ms in both series. Medians in milliseconds, and their ratios.
#include "agent/loopback_ports.h"
#include "agent/zav_service_launcher.h"
#include "platform/glib_event_loop.h"
#include "support/page_replies.h"
#include "support/spawn.h"

#include "../../tests/fixtures/agent/fake_agent.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void awaitPort(int port) {
  while (!zq::loopbackPortIsOpen(port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// Kills a child and waits until it has been reaped.
void killAndReap(int pid) {
  ::kill(pid, SIGKILL);
  zq::GlibEventLoop::runUntil([&] { return ::kill(pid, 0) != 0; }, 10.0);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Samples {
  std::vector<double> reply, available, reuse, direct;
};

// The launcher's replies: the data of the last one.
struct LastReply : zq::PageReplies {
  void cb(const std::string&, std::optional<zq::Json> d, std::optional<std::string> error) override {
    if (error) std::fprintf(stderr, "launcher error: %s\n", error->c_str());
    data = std::move(d);
    answered = true;
  }
  void callbackToJS(const std::string&, bool, const std::string&, const std::string&) override {}
  // Runs the main context until the reply to the call just made has come.
  void await() {
    zq::GlibEventLoop::runUntil([&] { return answered; }, 10.0);
    answered = false;
  }
  std::optional<zq::Json> data;
  bool answered = false;
};

void launcherRound(zq::EventLoop& loop, const zq::testing::FakeAgentRoot& root, int port, Samples& samples) {
  LastReply last;
  std::optional<zq::Json>& data = last.data;
  zq::ZavServiceLauncher launcher(zq::ZavServiceLauncher::Services{.loop = loop, .replies = last, .log = {}});
  zq::Json params = {{"root", root.path()}, {"home", root.path()}, {"port", port}, {"forceRestart", true}};
  auto start = SteadyClock::now();
  launcher.startZavService("fresh", params);
  last.await();
  samples.reply.push_back(msSince(start));
  if (!data) std::exit(1);
  awaitPort(port);
  samples.available.push_back(msSince(start));
  int pid = (*data)["pid"];
  zq::testing::awaitTokenAddress(root.logPath());
  params.erase("forceRestart");
  data.reset();
  start = SteadyClock::now();
  launcher.startZavService("reuse", params);
  last.await();
  samples.reuse.push_back(msSince(start));
  if (!data || !data->contains("url")) {
    std::fprintf(stderr, "reuse without the address\n");
    std::exit(1);
  }
  killAndReap(pid);
}

void directRound(const zq::testing::FakeAgentRoot& root, int port, Samples& samples) {
  zq::SpawnRequest request;
  request.program = zq::testing::FakeAgentRoot::machineNode();
  request.args = {request.program, root.path() + "/node_modules/@deepseek-ai/zav/lib/bin.js",
                  "web",           "--no-open",
                  "--host",        "127.0.0.1",
                  "--port",        std::to_string(port)};
  request.stdoutFd = -2;
  request.stderrFd = -2;
  request.workingDir = root.path();
  auto start = SteadyClock::now();
  zq::SpawnResult spawned = zq::spawnProcess(request);
  if (!spawned.ok()) std::exit(1);
  awaitPort(port);
  samples.direct.push_back(msSince(start));
  ::kill(spawned.pid, SIGKILL);
  zq::waitForChild(spawned.pid);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (zq::testing::FakeAgentRoot::machineNode().empty()) {
    std::fprintf(stderr, "node is not installed\n");
    return 1;
  }
  zq::GlibEventLoop loop;
  zq::testing::FakeAgentRoot root;
  int port = zq::testing::freeLoopbackPortPair();
  Samples samples;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      launcherRound(loop, root, port, samples);
      directRound(root, port, samples);
    } else {
      directRound(root, port, samples);
      launcherRound(loop, root, port, samples);
    }
  }
  double direct = median(samples.direct);
  std::printf("rounds: %d (node %s)\n", rounds, zq::testing::FakeAgentRoot::machineNode().c_str());
  std::printf("%-48s %9s %9s\n", "", "median ms", "ratio");
  std::printf("%-48s %9.2f %9s\n", "node started directly, until its port answers", direct, "1.00");
  std::printf("%-48s %9.2f %9.3f\n", "startZavService fresh launch, until the reply", median(samples.reply),
              median(samples.reply) / direct);
  std::printf("%-48s %9.2f %9.3f\n", "startZavService fresh launch, until port answers", median(samples.available),
              median(samples.available) / direct);
  std::printf("%-48s %9.2f %9.3f\n", "startZavService reuse (own child, url), reply", median(samples.reuse),
              median(samples.reuse) / direct);
  return 0;
}
