// Event streams: the stored page snapshot and its changes pushed to every open stream, plus a
// heartbeat. Every event write happens under writeLock_, so events never interleave, and a
// stream's owner takes writeLock_ before it leaves, so no write can reach a closed (or reused)
// descriptor.
#include "remote/remote_phone_server.h"
#include "remote/secure_random.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace zq {
namespace {

constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";

// Sends everything within `timeoutMs` in total, or fails: a phone that stops reading (or drains
// slowly) must never hold the caller, which for snapshot pushes is the main thread.
bool sendWithin(int fd, const std::string& bytes, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return false;
      struct pollfd p {fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(remaining.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !(p.revents & POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

void RemotePhoneServer::updateSnapshot(const std::string& jsonText) {
  std::string value = jsonText.empty() ? "{}" : jsonText;
  bool changed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    changed = value != snapshot_;
    snapshot_ = value;
  }
  if (changed) broadcast(value);
}

std::string RemotePhoneServer::currentSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return snapshot_;
}

size_t RemotePhoneServer::openStreamCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clients_.size();
}

void RemotePhoneServer::broadcast(const std::string& jsonText) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& client : clients_) ids.push_back(client.id);
  }
  for (uint64_t id : ids) writeEvent(id, jsonText);
}

void RemotePhoneServer::writeEvent(uint64_t clientId, const std::string& jsonText) {
  std::lock_guard<std::mutex> writing(writeLock_);
  writeEventHoldingWriteLock(clientId, jsonText);
}

void RemotePhoneServer::writeEventHoldingWriteLock(uint64_t clientId, const std::string& jsonText) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& client : clients_) {
      if (client.id == clientId) fd = client.fd;
    }
  }
  if (fd < 0) return;  // the stream has ended since the caller looked
  if (sendWithin(fd, "data: " + jsonText + "\n\n", options_.eventSendTimeoutMs)) return;
  std::lock_guard<std::mutex> guard(lock_);
  removeClientLocked(clientId);
}

void RemotePhoneServer::removeClientLocked(uint64_t clientId) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [clientId](const StreamClient& c) { return c.id == clientId; });
  if (it == clients_.end()) return;
  ::shutdown(it->fd, SHUT_RDWR);  // the stream's own task closes it
  clients_.erase(it);
  streamWake_.notify_all();
}

void RemotePhoneServer::startSSE(int fd, const std::string& token) {
  const std::string digest = sha256Hex(token);
  uint64_t id;
  {
    // The head goes out before the socket joins the clients, and the first snapshot right after,
    // both under writeLock_: no broadcast can get in between.
    std::lock_guard<std::mutex> writing(writeLock_);
    if (!sendWithin(fd, kStreamHead, options_.eventSendTimeoutMs)) return;
    std::string first;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!running_) return;
      id = nextClientId_++;
      clients_.push_back(StreamClient{id, fd, digest});
      first = snapshot_;
    }
    writeEventHoldingWriteLock(id, first);
  }

  auto tick = std::chrono::duration<double>(options_.streamTickSeconds);
  for (int ticks = 1;; ++ticks) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      auto alive = [&] {
        bool listed = std::any_of(clients_.begin(), clients_.end(),
                                  [id](const StreamClient& c) { return c.id == id; });
        return running_ && listed && pairing_.hasTokenDigest(digest);
      };
      streamWake_.wait_for(guard, tick, [&] { return !alive(); });
      if (!alive()) break;
    }
    if (options_.heartbeatEveryTicks > 0 && ticks % options_.heartbeatEveryTicks == 0) {
      long long now = static_cast<long long>(std::floor(clock_.wallSeconds()));
      writeEvent(id, "{\"heartbeat\":" + std::to_string(now) + "}");
    }
  }

  // Leave under writeLock_: once we are out of the list no writer can still be sending to this
  // descriptor, and the connection task may close it.
  std::lock_guard<std::mutex> writing(writeLock_);
  std::lock_guard<std::mutex> guard(lock_);
  removeClientLocked(id);
}

}  // namespace zq
