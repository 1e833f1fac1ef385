// How many connections the phone server takes on at once: a bound on all of them, and a smaller
// bound per peer address on those still sending their request, so that one host on the network
// that opens connections and sends nothing cannot take every place and make each phone wait out the
// request time-out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace zq {

class ConnectionLimits {
 public:
  ConnectionLimits(size_t maxConnections, size_t maxReadingPerPeer);

  // Takes a place for a new connection from `peer` that has yet to send its request; false when
  // either bound is reached.
  bool admit(const std::string& peer);
  // The connection's request has arrived, or never will: its peer may open another.
  void requestDone(const std::string& peer);
  // The connection has ended.
  void release();
  // Returns once every admitted connection has been released.
  void waitUntilIdle();

 private:
  const size_t maxConnections_;
  const size_t maxReadingPerPeer_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
  std::map<std::string, size_t> reading_;  // peers with requests still on their way
};

}  // namespace zq
