// The phone server's event streams: the stored page snapshot and its changes, plus a heartbeat, sent
// to every open stream.
//
// Each stream runs on a long-lived task of its own, which alone writes to it: a changed snapshot is
// put in the stream's slot (a newer one replaces one not yet written) and the task is woken, so the
// thread that stores the snapshot, the main thread for the poll, never waits on a phone, and the
// events of one stream keep their order. A write that does not finish within its deadline ends the
// stream. A stream's socket is closed only by its own task; dropping a stream shuts it down.
//
// Locks: `lock_` guards every field and is never held while a socket is written. It is the last lock
// taken: the server calls in with its own lock held (dropping streams, starting one), never the
// other way round, and nothing here calls out while holding it but the workers' post.
//
// Event streams live as long as their phones, so they are bounded apart from requests: at most
// maxStreams of the server's connections, each on a worker of the long-lived share, so that a
// request always finds a connection place and a worker beside them.
#pragma once

#include "support/clock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zq {

class BackgroundWorkers;

enum class StreamStart {
  Started,  // the stream's task took the socket and the connection's place over
  Busy,     // the streams' share of the connections or of the long-lived workers is taken
  Stopped,  // the server is not running
};

class EventStreams {
 public:
  // Filled from the server's options.
  struct Options {
    size_t maxStreams;
    size_t maxStreamsPerDevice;  // a further stream of the device replaces its oldest
    double tickSeconds;          // liveness checks
    int heartbeatEveryTicks;
    int sendTimeoutMs;  // for each whole event
  };
  struct Services {
    BackgroundWorkers& workers;
    const Clock& clock;
    // A stream's task has closed its socket: the connection's place is free.
    std::function<void()> connectionEnded;
  };

  EventStreams(Services services, Options options);
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Hands the socket to a stream task of its own, which first writes the head and the current
  // snapshot. Never Stopped; on Busy the caller still owns the socket and answers.
  StreamStart start(int fd, const std::string& tokenDigest);
  // Drops every stream whose device `isPaired` no longer knows, at once, even in the middle of a
  // write. `isPaired` runs with lock_ held.
  void dropUnpaired(const std::function<bool(const std::string& tokenDigest)>& isPaired);
  // Drops every stream.
  void dropAll();

  // Any thread. A changed snapshot is handed to every open stream; the caller never waits on a
  // phone. An empty text stands for "{}".
  void updateSnapshot(const std::string& jsonText);
  std::string currentSnapshot() const;
  size_t openCount() const;

 private:
  struct Client {
    uint64_t id;
    int fd;
    std::string tokenDigest;
    std::shared_ptr<const std::string> pending;  // the latest snapshot event not yet written
  };

  void run(int fd, uint64_t clientId, const std::string& first);
  // With lock_ held.
  Client* findLocked(uint64_t clientId);
  void removeLocked(uint64_t clientId);
  void makeRoomLocked(const std::string& tokenDigest);

  BackgroundWorkers& workers_;
  const Clock& clock_;
  const std::function<void()> connectionEnded_;
  const Options options_;

  mutable std::mutex lock_;
  std::condition_variable wake_;  // with lock_: a stream has an event or may have ended
  std::vector<Client> clients_;
  uint64_t nextClientId_ = 1;
  std::string snapshot_ = "{}";
};

}  // namespace zq
