// The in-process HTTP server that serves the resource folder to the main web view on 127.0.0.1,
// so the host page and its assets load over http:// instead of file URLs. Static files only, one
// request per connection, nothing cached.
//
// A few acceptor threads share the one listening socket; each serves the connections it accepted
// itself, without blocking on any of them, so a silent or slow peer holds only its own
// connection and no request waits for a hand-off between threads.
//
// Always own a server through std::shared_ptr (use create()): the acceptors hold it weakly until
// they run and then keep it alive until stop() has ended them and their connections are done.
#pragma once

#include "pageserver/static_answer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zq {

// Bounds on what peers may cost the server; tests inject small values.
struct TinyHTTPServerLimits {
  // Connections waiting for or receiving their answer at once. At the cap the oldest connection
  // that has sent nothing for silentAgeToEvictMs makes room for each new one accepted; without
  // such a connection each acceptor holds one accepted connection unread until a place frees, and
  // the others wait in the listen backlog. So silent peers can neither take every descriptor of
  // the process nor keep a request out.
  size_t maxConnections = 64;
  // A peer's request arrives right behind its connection on loopback: one silent for this long is
  // not about to send it.
  int silentAgeToEvictMs = 250;
  // Answered connections waiting for their peer's close, over all acceptors; beyond them the
  // oldest is closed. Their own bound, as they no longer hold a place under maxConnections.
  size_t maxDrainingConnections = 64;
  // A peer that neither sends its request nor reads its answer must not hold a connection for ever.
  double receiveTimeoutSeconds = 30.0;
  int sendTimeoutMs = 30000;
  // After the answer, input the peer still sends (the rest of a long head, a late body) is read
  // and dropped until the peer closes or this time has passed: closing with unread input would
  // reset the connection and cut the answer short at the peer.
  int drainTimeoutMs = 2000;
  // Acceptor threads; 0 takes one per processor, up to kMaxAcceptors.
  unsigned acceptors = 0;
};

class TinyHTTPServer : public std::enable_shared_from_this<TinyHTTPServer> {
 public:
  // A page load asks for a few dozen files over a handful of connections: two threads serve
  // that with room to spare, and even sixteen busy connections no faster with more. Each further
  // one costs processor time per request: the threads sleep and wake more often, and contend
  // for the same files and sockets in the kernel.
  static constexpr unsigned kMaxAcceptors = 2;

  // A stopped server for that folder.
  static std::shared_ptr<TinyHTTPServer> create(std::string resourceDir, TinyHTTPServerLimits limits = {});
  explicit TinyHTTPServer(std::string resourceDir, TinyHTTPServerLimits limits = {});
  ~TinyHTTPServer();  // runs stop()

  TinyHTTPServer(const TinyHTTPServer&) = delete;
  TinyHTTPServer& operator=(const TinyHTTPServer&) = delete;

  // Opens, binds 127.0.0.1:port and listens; true when the server now accepts connections. False
  // (with no socket left open) when the port is taken, on any socket error, when the server was
  // started before, or when it is not owned by a shared_ptr.
  bool start(uint16_t port);
  // Closes the listening socket and ends the acceptors once the connections they hold are done.
  // Idempotent; a stopped server stays stopped.
  void stop();

  int socketFD() const { return socketFD_.load(); }
  uint16_t port() const { return port_.load(); }  // the port of the last successful start
  bool isRunning() const { return isRunning_.load(); }
  const std::string& resourceDir() const { return folder_.folder(); }
  size_t connectionsInService() const { return inService_.load(); }  // open connections, answered or not
  size_t silentConnections() const;  // of those, the ones read from that have sent nothing yet
  unsigned acceptorCount() const { return acceptorCount_.load(); }  // acceptor threads running

  // The Content-Type for a decoded request path (case-sensitive suffix match).
  static std::string contentTypeFor(const std::string& path) { return StaticFolder::contentTypeFor(path); }

 private:
  class Acceptor;
  class SilentConnections;
  friend class Acceptor;

  const StaticFolder folder_;
  const TinyHTTPServerLimits limits_;
  std::atomic<int> socketFD_{-1};
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> isRunning_{false};
  // Connections accepted and not yet closed, over all acceptors.
  std::atomic<size_t> inService_{0};
  // Of those, the ones not yet answered in full: what maxConnections bounds.
  std::atomic<size_t> unanswered_{0};
  const std::unique_ptr<SilentConnections> silent_;
  std::atomic<unsigned> acceptorCount_{0};
  // Serialises start() and stop(), so a descriptor is shut down and closed exactly once.
  std::mutex lifecycleMutex_;
  bool started_ = false;  // under lifecycleMutex_
  // Readable from stop() on: wakes every acceptor. Closed with the server, after the acceptors.
  int stopEventFD_ = -1;
};

}  // namespace zq
