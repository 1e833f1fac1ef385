// The server through which a paired phone on the local network follows and steers the
// conversation. This class is the listener: lifecycle, the accept loop with its connection limits,
// pairing and the device registry. Each connection's one request goes to the routes
// (remote/phone_routes.h); the event streams that push page snapshots are remote/event_streams.h.
//
// Locks: `lock_` guards every mutable field here and is never held while a socket or a file is
// written. `saveLock_` serialises registry saves and is taken before `lock_`, never after it. The
// event streams' own lock is taken after `lock_`, never before it. A socket is closed only by the
// task that owns it (the accept loop its listening socket, each connection task its connection, each
// event stream's own long-lived task its stream); others shut it down.
#pragma once

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "remote/connection_limits.h"
#include "remote/device_pairing.h"
#include "remote/event_streams.h"
#include "remote/http_transport.h"
#include "remote/phone_routes.h"
#include "support/clock.h"
#include "support/json_fwd.h"
#include "support/settings_store.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zq {

class BackgroundWorkers;

struct RemoteServerOptions {
  std::string bindAddress = "0.0.0.0";
  uint16_t firstPort = 43128;  // 0: a single attempt on a port the system picks (tests)
  int portCount = 10;
  size_t maxConnections = 64;           // handled at once; further ones are closed at once
  size_t maxRequestsPerPeer = 16;       // of those, still sending their request from one address
  size_t maxStreamsPerDevice = 4;       // a further stream of the device replaces its oldest
  size_t maxEventStreams = 32;          // of maxConnections (at most all but one); the rest stay for requests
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
  std::function<std::string()> lanAddress = {};  // empty: lanIP()
};

class RemotePhoneServer {
 public:
  static constexpr const char* kDefaultsKey = "zq_remote_devices";

  RemotePhoneServer(EventLoop& loop, SettingsStore& settings, const Clock& clock, RemoteServerOptions options = {});
  // Stops and waits until every connection task has finished.
  ~RemotePhoneServer();
  RemotePhoneServer(const RemotePhoneServer&) = delete;
  RemotePhoneServer& operator=(const RemotePhoneServer&) = delete;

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
  // Records without token fields, most recently seen first.
  Json deviceList();

  // Snapshots and event streams; any thread. A changed snapshot is handed to every open stream and
  // written by the stream's own task: the caller never waits on a phone.
  void updateSnapshot(const std::string& jsonText);
  std::string currentSnapshot() const;
  size_t openStreamCount() const;
  // Hands the socket of an authorised request to an event stream of its own; Busy when the streams'
  // share of the connections or of the long-lived workers is taken (the caller answers then),
  // Stopped when the server is.
  StreamStart startSSE(int fd, const std::string& token);

  // What the routes serve from; any thread.
  std::string resourceDir() const;
  WebView* webView() const;

 private:
  void stopLocked();  // with lifecycle_ held
  int bindAny(uint16_t firstPort);
  void acceptLoop(int listenFD);
  void serveConnection(int fd, const std::string& peer);
  void writeStartRecord(bool withoutWebView);
  void loadDevices();
  void saveDevices();
  std::string currentLanAddress() const;
  void dropStreamsOfUnpairedDevicesLocked();  // with lock_ held

  SettingsStore& settings_;
  const Clock& clock_;
  const RemoteServerOptions options_;

  std::mutex lifecycle_;  // serialises start and stop
  std::thread acceptThread_;

  std::mutex saveLock_;
  mutable std::mutex lock_;
  int listenFD_ = -1;
  bool running_ = false;
  uint16_t port_ = 0;
  std::string resourceDir_;
  WebView* webView_ = nullptr;
  DevicePairing pairing_;
  bool devicesLoaded_ = false;

  BackgroundWorkers& workers_;
  ConnectionLimits limits_;
  EventStreams streams_;
  PhoneRoutes routes_;
};

}  // namespace zq
