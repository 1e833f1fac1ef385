// The in-process HTTP server that serves the resource folder to the main web view on 127.0.0.1,
// so the host page and its assets load over http:// instead of file URLs. Static files only, one
// request per connection, nothing cached.
//
// Always own a server through std::shared_ptr (use create()): the accept loop holds it weakly
// until it runs and then keeps it alive until stop() ends the loop.
#pragma once

#include "support/background_workers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zq {

class TinyHTTPServer : public std::enable_shared_from_this<TinyHTTPServer> {
 public:
  // A stopped server for that folder; each connection is answered on one of `workers`.
  static std::shared_ptr<TinyHTTPServer> create(
      std::string resourceDir, BackgroundWorkers& workers = BackgroundWorkers::shared());
  explicit TinyHTTPServer(std::string resourceDir,
                          BackgroundWorkers& workers = BackgroundWorkers::shared());
  ~TinyHTTPServer();  // runs stop()

  TinyHTTPServer(const TinyHTTPServer&) = delete;
  TinyHTTPServer& operator=(const TinyHTTPServer&) = delete;

  // Opens, binds 127.0.0.1:port and listens; true when the server now accepts connections. False
  // (with no socket left open) when the port is taken, on any socket error, when the server is
  // already running, or when it is not owned by a shared_ptr.
  bool start(uint16_t port);
  // Ends the accept loop and closes the listening socket. Idempotent.
  void stop();

  int socketFD() const { return socketFD_.load(); }
  uint16_t port() const { return port_.load(); }  // the port of the last successful start
  bool isRunning() const { return isRunning_.load(); }
  const std::string& resourceDir() const { return resourceDir_; }

  // The whole answer (header and body) to the request bytes received on one connection.
  static std::string buildResponse(const std::string& resourceDir, std::string_view request);
  // The Content-Type for a decoded request path (case-sensitive suffix match).
  static std::string contentTypeFor(const std::string& path);

 private:
  void acceptLoop();
  void handle(int client);

  std::atomic<int> socketFD_{-1};
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> isRunning_{false};
  const std::string resourceDir_;
  BackgroundWorkers& workers_;
  // Serialises start() and stop(), so a descriptor is shut down and closed exactly once.
  std::mutex lifecycleMutex_;
  // Held by the accept loop around each accept() and by stop() around close(), so the listening
  // descriptor is never closed (and its number reused) under an accept in progress.
  std::mutex acceptMutex_;
};

}  // namespace zq
