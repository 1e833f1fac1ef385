// The server through which a paired phone on the local network follows and steers the
// conversation: listening and lifecycle, pairing, the phone API with its page commands, and the
// event streams that push page snapshots.
//
// Locks: `lock_` guards every mutable field; `writeLock_` serialises event writes and is always
// taken before `lock_`, never after it. A socket is closed only by the task that owns it (the
// accept loop its listening socket, each connection task its connection); others shut it down.
#pragma once

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "remote/device_pairing.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/settings_store.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zq {

struct RemoteServerOptions {
  std::string bindAddress = "0.0.0.0";
  uint16_t firstPort = 43128;  // 0: a single attempt on a port the system picks (tests)
  int portCount = 10;
  size_t maxConnections = 64;          // handled at once; further ones are closed at once
  double requestTimeoutSeconds = 10.0;  // for the whole request to arrive
  double streamTickSeconds = 2.0;       // liveness checks of event streams
  int heartbeatEveryTicks = 7;
  int eventSendTimeoutMs = 200;         // a phone that stops reading counts as gone
  double pageCommandTimeoutSeconds = 1.5;
  std::string startRecordPath = "/tmp/zq_remote_start.log";
  std::function<std::string()> lanAddress;  // empty: lanIP()
};

class RemotePhoneServer {
 public:
  static constexpr const char* kDefaultsKey = "zq_remote_devices";

  RemotePhoneServer(EventLoop& loop, SettingsStore& settings, const Clock& clock,
                    RemoteServerOptions options = {});
  // Stops and waits until every connection task has finished.
  ~RemotePhoneServer();
  RemotePhoneServer(const RemotePhoneServer&) = delete;
  RemotePhoneServer& operator=(const RemotePhoneServer&) = delete;

  // The instance of this process, over EventLoop::main(), SettingsStore::shared() and the system
  // clock; created on first use and never destroyed. EventLoop::setMain must have run before.
  static RemotePhoneServer& shared();

  // Lifecycle (main thread). `webView` (may be null) runs the phone's page commands and must stay
  // alive while the server may use it; the main web view lives for the whole process.
  Json start(const std::string& resourceDir, WebView* webView);
  void stop();
  // The status dictionary; any thread.
  Json status();
  bool isRunning() const;
  uint16_t port() const;

  // Pairing and devices; any thread.
  void refreshCode(bool force = false);
  Json pairInfo(bool includeSecret);
  Json pair(const std::string& code, const std::string& name);
  bool authorize(const std::string& token);
  Json revokeDevice(const std::string& id);
  Json refreshPairCode();

  // Snapshots and event streams; any thread. The push to phones runs on the calling thread and is
  // bounded per phone by eventSendTimeoutMs.
  void updateSnapshot(const std::string& jsonText);
  std::string currentSnapshot() const;
  size_t openStreamCount() const;

 private:
  struct StreamClient {
    uint64_t id;
    int fd;
    std::string tokenDigest;
  };

  void stopLocked();  // with lifecycle_ held
  int bindAny(uint16_t firstPort);
  void acceptLoop(int listenFD);
  bool beginConnection();
  void endConnection();
  void writeStartRecord(bool webViewNil);
  void loadDevices();
  void saveDevices();
  std::string currentLanAddress() const;

  // Routes (one connection task each).
  void handle(int fd);
  std::optional<std::string> evalResult(const std::string& script);

  // Event streams.
  void startSSE(int fd, const std::string& token);
  void broadcast(const std::string& jsonText);
  void writeEvent(uint64_t clientId, const std::string& jsonText);
  void writeEventHoldingWriteLock(uint64_t clientId, const std::string& jsonText);
  void removeClientLocked(uint64_t clientId);  // with lock_ held

  EventLoop& loop_;
  SettingsStore& settings_;
  const Clock& clock_;
  const RemoteServerOptions options_;

  std::mutex lifecycle_;  // serialises start and stop
  std::thread acceptThread_;

  mutable std::mutex lock_;
  std::mutex writeLock_;
  std::condition_variable streamWake_;  // with lock_: a stream may have ended
  int listenFD_ = -1;
  bool running_ = false;
  uint16_t port_ = 0;
  std::string resourceDir_;
  WebView* webView_ = nullptr;
  DevicePairing pairing_;
  bool devicesLoaded_ = false;
  std::vector<StreamClient> clients_;
  uint64_t nextClientId_ = 1;
  std::string snapshot_ = "{}";

  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  size_t activeConnections_ = 0;
};

}  // namespace zq
