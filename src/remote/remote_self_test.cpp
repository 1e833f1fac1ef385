/*
 * Launches the phone server without a web view, records what start() returned, publishes a fixed
 * snapshot, and leaves the stop to a delayed task on the event loop.
 */
#include "remote/remote_self_test.h"

#include "support/atomic_file.h"

namespace zq {

const char* const kRemoteSelfTestSnapshot = "{\"text\":\"selftest\",\"running\":false,\"approval\":false,\"ts\":0}";

void runRemoteSelfTest(RemotePhoneServer& server, const std::string& resourceDir, EventLoop& loop,
                       std::function<void()> terminate, const RemoteSelfTestSettings& settings) {
  Json status = server.start(resourceDir, nullptr);
  std::string text = toCompactJson(status).value_or("{}");
  writeFileAtomically(settings.resultPath, text, 0600);
  if (settings.output) {
    std::fprintf(settings.output, "%s\n", text.c_str());
    std::fflush(settings.output);
  }
  server.updateSnapshot(kRemoteSelfTestSnapshot);
  // The task holds the server by reference, so the server must outlive the delay; `settings` is
  // not captured and may be gone by then.
  loop.postDelayed(settings.stopAfterSeconds, [&server, terminate = std::move(terminate)] {
    server.stop();
    if (terminate) terminate();
  });
}

void writeRemoteStatusFile(RemotePhoneServer& server, const std::string& path) {
  writeFileAtomically(path, toCompactJson(server.status()).value_or("{}"), 0600);
}

}  // namespace zq
