// The phone-server self-tests: start without a web view and record the status (--remote-selftest),
// and record the status at a given moment (--remote-selftest-ui).
#pragma once

#include "platform/event_loop.h"
#include "remote/remote_phone_server.h"

#include <cstdio>
#include <functional>
#include <string>

namespace zq {

// The snapshot phones receive while the self-test runs.
extern const char* const kRemoteSelfTestSnapshot;

struct RemoteSelfTestSettings {
  std::string resultPath = "/tmp/zq_remote_selftest.json";
  double stopAfterSeconds = 20.0;
  std::FILE* output = stdout;
};

// Starts the server with `resourceDir` and no web view, writes the status as compact JSON
// (0600, replaced atomically; "{}" when it cannot be serialised), prints it with a line break,
// stores the self-test snapshot, and after stopAfterSeconds stops the server and calls `terminate`
// on the main thread.
void runRemoteSelfTest(RemotePhoneServer& server, const std::string& resourceDir, EventLoop& loop,
                       std::function<void()> terminate, const RemoteSelfTestSettings& settings = {});

// Writes status() as compact JSON to `path` (0600, replaced atomically).
void writeRemoteStatusFile(RemotePhoneServer& server, const std::string& path = "/tmp/zq_remote_ui.json");

}  // namespace zq
