#include "capabilities/legacy/legacy_command_runner.h"

#include "bridge/reply_channels.h"
#include "support/environment.h"
#include "support/spawn.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

// What the launching thread hands to the run's worker; pid -1 when nothing was started.
struct LaunchedChild {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both pipes to their ends at the same time: a child that fills one pipe while the other is
// being waited on would otherwise block forever.
void drainBoth(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd watched[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  std::vector<char> buffer(64 * 1024);
  int open = 2;
  while (open > 0) {
    int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // the caller closes the pipes, so the child sees EPIPE rather than blocking
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        watched[i].fd = -1;  // end of stream (poll ignores negative descriptors)
        --open;
      }
    }
  }
}

void finishRun(ReplyChannels& replies, const std::string& method, std::future<LaunchedChild> launched) {
  LaunchedChild child;
  try {
    child = launched.get();
  } catch (const std::future_error&) {
    return;  // the launch was abandoned before anything started
  }
  if (child.pid <= 0) return;  // the launching thread has answered already
  std::string out, err;
  drainBoth(child.outFd, child.errFd, out, err);
  closeIfOpen(child.outFd);
  closeIfOpen(child.errFd);
  int status = waitForChild(child.pid);
  LegacyRunReply reply = LegacyCommandRunner::compose(out, err, status);
  replies.callbackToJS(method, reply.success, reply.data, reply.error);
}

}  // namespace

LegacyCommandRunner::LegacyCommandRunner(ReplyChannels& replies, EnvironmentSource childEnvironment)
    : replies_(replies), childEnvironment_(std::move(childEnvironment)) {
  if (!childEnvironment_) childEnvironment_ = [] { return ProcessEnvironment::shared().snapshot(); };
}

void LegacyCommandRunner::runProc(const std::string& executable, const std::vector<std::string>& args,
                                  const std::string& method) {
  // The worker exists before the child does: should no thread be available, nothing is started
  // and no child is left without someone to reap it.
  std::promise<LaunchedChild> handOver;
  try {
    std::thread(finishRun, std::ref(replies_), method, handOver.get_future()).detach();
  } catch (const std::system_error& failure) {
    replies_.callbackToJS(method, false, "", std::strerror(failure.code().value()));
    return;
  }

  auto fail = [&](int error) {
    handOver.set_value(LaunchedChild{});
    replies_.callbackToJS(method, false, "", std::strerror(error));
  };
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (!makePipe(outPipe)) return fail(errno);
  if (!makePipe(errPipe)) {
    int error = errno;
    closeIfOpen(outPipe[0]);
    closeIfOpen(outPipe[1]);
    return fail(error);
  }

  SpawnRequest request;
  request.program = executable;
  request.args.reserve(args.size() + 1);
  request.args.push_back(executable);
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.environment = childEnvironment_();
  request.stdinFd = -2;  // no terminal to wait on: a prompting child reads end of file
  request.stdoutFd = outPipe[1];
  request.stderrFd = errPipe[1];
  SpawnResult spawned = spawnProcess(request);
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  if (!spawned.ok()) {
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);
    return fail(spawned.error);
  }
  handOver.set_value(LaunchedChild{spawned.pid, outPipe[0], errPipe[0]});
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

bool isValidUtf8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace zq
