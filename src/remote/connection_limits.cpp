/*
 * Counts connections under one mutex. A successful admit takes a place in the total and one among
 * its peer's unfinished requests; requestDone gives back the second and release the first, so each
 * admitted connection needs both calls.
 */
#include "remote/connection_limits.h"

namespace zq {

ConnectionLimits::ConnectionLimits(size_t maxConnections, size_t maxReadingPerPeer)
    : maxConnections_(maxConnections), maxReadingPerPeer_(maxReadingPerPeer) {}

bool ConnectionLimits::admit(const std::string& peer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (active_ >= maxConnections_) return false;
  size_t& reading = reading_[peer];
  if (reading >= maxReadingPerPeer_) return false;
  ++reading;
  ++active_;
  return true;
}

void ConnectionLimits::requestDone(const std::string& peer) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = reading_.find(peer);
  if (it == reading_.end()) return;
  // Erasing at zero keeps the map from growing with every peer ever seen.
  if (--it->second == 0) reading_.erase(it);
}

void ConnectionLimits::release() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (active_ > 0) --active_;
  idle_.notify_all();
}

void ConnectionLimits::waitUntilIdle() {
  std::unique_lock<std::mutex> guard(mutex_);
  idle_.wait(guard, [this] { return active_ == 0; });
}

}  // namespace zq
