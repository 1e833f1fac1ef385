// The server through which a paired phone on the local network follows and steers the
// conversation: listening and lifecycle, pairing, the phone API with its page commands, and the
// event streams that push page snapshots.
//
// Locks: `lock_` guards every mutable field and is never held while a socket or a file is written.
// `saveLock_` serialises registry saves and is taken before `lock_`, never after it. Each event
// stream is written by its own connection task alone: changed snapshots are handed to it through its
// slot, so no other thread, the main thread least of all, ever waits on a phone's socket. A socket is
// closed only by the task that owns it (the accept loop its listening socket, each connection task
// its connection, each event stream's own long-lived task its stream); others shut it down.
//
// Event streams live as long as their phones, so they are bounded apart from requests: at most
// maxEventStreams of the connections, each on a worker of the long-lived share, so that a request
// always finds a connection place and a worker beside them.
#pragma once

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "remote/connection_limits.h"
#include "remote/device_pairing.h"
#include "remote/http_transport.h"
#include "support/clock.h"
#include "support/json_fwd.h"
#include "support/settings_store.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zq {

class BackgroundWorkers;

struct RemoteServerOptions {
  std::string bindAddress = "0.0.0.0";
  uint16_t firstPort = 43128;  // 0: a single attempt on a port the system picks (tests)
  int portCount = 10;
  size_t maxConnections = 64;          // handled at once; further ones are closed at once
  size_t maxRequestsPerPeer = 16;      // of those, still sending their request from one address
  size_t maxStreamsPerDevice = 4;      // a further stream of the device replaces its oldest
  size_t maxEventStreams = 32;         // of maxConnections (at most all but one); the rest stay for requests
  double requestTimeoutSeconds = 10.0;  // for the whole request to arrive
  double streamTickSeconds = 2.0;       // liveness checks of event streams
  int heartbeatEveryTicks = 7;
  // One deadline for each whole write; a phone that cannot take an event or its response within it
  // counts as gone.
  int eventSendTimeoutMs = 5000;
  int responseSendTimeoutMs = 10000;
  BackgroundWorkers* workers = nullptr;  // runs the connections; null: BackgroundWorkers::shared()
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

  // Snapshots and event streams; any thread. A changed snapshot is handed to every open stream and
  // written by the stream's own task: the caller never waits on a phone.
  void updateSnapshot(const std::string& jsonText);
  std::string currentSnapshot() const;
  size_t openStreamCount() const;

 private:
  struct StreamClient {
    uint64_t id;
    int fd;
    std::string tokenDigest;
    std::shared_ptr<const std::string> pending;  // the latest snapshot event not yet written
  };

  void stopLocked();  // with lifecycle_ held
  int bindAny(uint16_t firstPort);
  void acceptLoop(int listenFD);
  void serveConnection(int fd, const std::string& peer);
  void writeStartRecord(bool webViewNil);
  void loadDevices();
  void saveDevices();
  std::string currentLanAddress() const;

  // Routes (one connection task each). True when an event stream has taken the socket and the
  // connection's place over.
  bool handle(int fd, const PhoneRequest& request);
  std::optional<std::string> evalResult(const std::string& script);

  // Event streams; the Locked ones with lock_ held.
  enum class StreamStart { Started, Busy, Stopped };
  // Hands the socket to a stream task of its own; Busy when the streams' share of the connections
  // or of the long-lived workers is taken (the caller answers then), Stopped when the server is.
  StreamStart startSSE(int fd, const std::string& token);
  void runStream(int fd, uint64_t clientId, const std::string& tokenDigest, const std::string& first);
  StreamClient* findClientLocked(uint64_t clientId);
  void removeClientLocked(uint64_t clientId);
  void makeRoomForStreamLocked(const std::string& tokenDigest);
  void dropStreamsOfUnpairedDevicesLocked();

  EventLoop& loop_;
  SettingsStore& settings_;
  const Clock& clock_;
  const RemoteServerOptions options_;

  std::mutex lifecycle_;  // serialises start and stop
  std::thread acceptThread_;

  std::mutex saveLock_;
  mutable std::mutex lock_;
  std::condition_variable streamWake_;  // with lock_: a stream has an event or may have ended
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

  BackgroundWorkers& workers_;
  ConnectionLimits limits_;
  const size_t maxEventStreams_;
};

}  // namespace zq
