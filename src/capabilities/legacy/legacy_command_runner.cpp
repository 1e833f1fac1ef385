#include "capabilities/legacy/legacy_command_runner.h"

#include "support/background_workers.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/page_replies.h"
#include "support/spawn.h"
#include "support/utf8.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

namespace zq {
namespace {

// What the launching thread hands to the run's worker; pid -1 when nothing was started.
struct LaunchedChild {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

void finishRun(PageReplies& replies, const std::string& method, const std::shared_future<LaunchedChild>& launched) {
  LaunchedChild child;
  try {
    child = launched.get();
  } catch (const std::future_error&) {
    return;  // the launch was abandoned before anything started
  }
  if (child.pid <= 0) return;  // the launching thread has answered already
  OutputPipeReader output(child.outFd, child.errFd);
  output.readToEnd();
  output.close();  // should reading fail, the child sees EPIPE rather than blocking
  int status = waitForChild(child.pid);
  LegacyRunReply reply = LegacyCommandRunner::compose(output.out().bytes, output.err().bytes, status);
  replies.callbackToJS(method, reply.success, reply.data, reply.error);
}

}  // namespace

LegacyCommandRunner::LegacyCommandRunner(PageReplies& replies, EnvironmentSource childEnvironment,
                                         BackgroundWorkers* workers)
    : replies_(replies),
      childEnvironment_(std::move(childEnvironment)),
      workers_(workers ? *workers : BackgroundWorkers::shared()) {
  if (!childEnvironment_) childEnvironment_ = [] { return ProcessEnvironment::shared().snapshot(); };
}

void LegacyCommandRunner::runProc(const std::string& executable, const std::vector<std::string>& args,
                                  const std::string& method) {
  // The worker exists before the child does: should none be available, nothing is started and no
  // child is left without someone to reap it.
  std::promise<LaunchedChild> handOver;
  std::shared_future<LaunchedChild> launched = handOver.get_future().share();
  PageReplies& replies = replies_;
  if (!workers_.post([&replies, method, launched] { finishRun(replies, method, launched); },
                     BackgroundWorkers::Kind::Long)) {
    replies_.callbackToJS(method, false, "", std::strerror(EAGAIN));
    return;
  }

  auto fail = [&](int error) {
    handOver.set_value(LaunchedChild{});
    replies_.callbackToJS(method, false, "", std::strerror(error));
  };

  SpawnRequest request;
  request.program = executable;
  request.args.reserve(args.size() + 1);
  request.args.push_back(executable);
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.environment = childEnvironment_();
  request.stdinFd = -2;  // no terminal to wait on: a prompting child reads end of file
  PipedSpawn started = spawnWithOutputPipes(std::move(request));
  if (!started.spawned.ok()) return fail(started.spawned.error);
  handOver.set_value(LaunchedChild{started.spawned.pid, started.outFd, started.errFd});
}

void LegacyCommandRunner::runCmd(const std::string& commandLine, const std::string& method) {
  runProc("/bin/bash", {"-c", commandLine}, method);
}

LegacyRunReply LegacyCommandRunner::compose(const std::string& out, const std::string& err, int waitStatus) {
  const std::string outText = isValidUtf8(out) ? out : std::string();
  const std::string errText = isValidUtf8(err) ? err : std::string();
  LegacyRunReply reply;
  reply.success = waitStatus == 0;
  reply.data = errText.empty() ? outText : outText + "\n" + errText;
  reply.error = reply.success ? std::string() : errText;
  return reply;
}

}  // namespace zq
