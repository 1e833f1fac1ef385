// Event streams: the stored page snapshot and its changes, plus a heartbeat, sent to every open
// stream. Each stream runs on a long-lived task of its own, which alone writes to it: a changed
// snapshot is put in the stream's slot (a newer one replaces one not yet written) and the task is
// woken, so the thread that stores the snapshot, the main thread for the poll, never waits on a
// phone, and the events of one stream keep their order. A write that does not finish within its
// deadline ends the stream.
#include "remote/remote_phone_server.h"
#include "remote/secure_random.h"
#include "support/background_workers.h"
#include "support/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

namespace zq {
namespace {

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";

std::string eventBytes(const std::string& jsonText) { return "data: " + jsonText + "\n\n"; }

}  // namespace

void RemotePhoneServer::updateSnapshot(const std::string& jsonText) {
  std::string value = jsonText.empty() ? "{}" : jsonText;
  // Built before taking the lock, once for every stream.
  auto event = std::make_shared<const std::string>(eventBytes(value));
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (value == snapshot_) return;
    snapshot_ = std::move(value);
    for (auto& client : clients_) client.pending = event;
  }
  streamWake_.notify_all();
}

std::string RemotePhoneServer::currentSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return snapshot_;
}

size_t RemotePhoneServer::openStreamCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clients_.size();
}

RemotePhoneServer::StreamClient* RemotePhoneServer::findClientLocked(uint64_t clientId) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [clientId](const StreamClient& c) { return c.id == clientId; });
  return it == clients_.end() ? nullptr : &*it;
}

void RemotePhoneServer::removeClientLocked(uint64_t clientId) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [clientId](const StreamClient& c) { return c.id == clientId; });
  if (it == clients_.end()) return;
  ::shutdown(it->fd, SHUT_RDWR);  // ends a write in progress; the stream's own task closes it
  clients_.erase(it);
  streamWake_.notify_all();
}

void RemotePhoneServer::makeRoomForStreamLocked(const std::string& tokenDigest) {
  // The oldest streams go first: a phone that reloads its page keeps working while the streams it
  // left behind (possibly on a dead connection) give way.
  auto ofDevice = [&](const StreamClient& c) { return c.tokenDigest == tokenDigest; };
  while (static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), ofDevice)) >=
         std::max<size_t>(options_.maxStreamsPerDevice, 1)) {
    removeClientLocked(std::find_if(clients_.begin(), clients_.end(), ofDevice)->id);
  }
}

void RemotePhoneServer::dropStreamsOfUnpairedDevicesLocked() {
  std::vector<uint64_t> gone;
  for (const auto& client : clients_) {
    if (!pairing_.hasTokenDigest(client.tokenDigest)) gone.push_back(client.id);
  }
  for (uint64_t id : gone) removeClientLocked(id);
}

RemotePhoneServer::StreamStart RemotePhoneServer::startSSE(int fd, const std::string& token) {
  const std::string digest = sha256Hex(token);
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_) return StreamStart::Stopped;
  // A device at its own bound swaps its oldest stream for this one and takes no further place.
  size_t ofDevice = static_cast<size_t>(std::count_if(
      clients_.begin(), clients_.end(), [&](const StreamClient& c) { return c.tokenDigest == digest; }));
  bool replacesOne = ofDevice >= std::max<size_t>(options_.maxStreamsPerDevice, 1);
  if (!replacesOne && clients_.size() >= maxEventStreams_) return StreamStart::Busy;
  const uint64_t id = nextClientId_;
  // Posted with the lock held: the task finds itself in clients_ however soon it starts. Later
  // snapshots reach it through its slot.
  if (!workers_.post([this, fd, id, digest, first = snapshot_] { runStream(fd, id, digest, first); },
                     BackgroundWorkers::Kind::Long)) {
    return StreamStart::Busy;
  }
  ++nextClientId_;
  makeRoomForStreamLocked(digest);
  clients_.push_back(StreamClient{id, fd, digest, nullptr});
  return StreamStart::Started;
}

void RemotePhoneServer::runStream(int fd, uint64_t id, const std::string& digest, const std::string& first) {
  const int sendMs = options_.eventSendTimeoutMs;
  using Clock = std::chrono::steady_clock;
  const auto tick = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.streamTickSeconds));
  auto nextTick = Clock::now() + tick;
  long long ticks = 0;
  bool writable = sendAll(fd, kStreamHead.data(), kStreamHead.size(), sendMs) &&
                  sendAll(fd, eventBytes(first), sendMs);
  while (writable) {
    std::shared_ptr<const std::string> event;
    {
      std::unique_lock<std::mutex> guard(lock_);
      StreamClient* self = nullptr;
      auto ended = [&] { return !self || !running_ || !pairing_.hasTokenDigest(digest); };
      streamWake_.wait_until(guard, nextTick, [&] {
        self = findClientLocked(id);
        return ended() || self->pending;
      });
      if (ended()) break;
      event = std::move(self->pending);
    }
    if (event) {
      writable = sendAll(fd, *event, sendMs);
      continue;
    }
    auto now = Clock::now();
    if (now < nextTick) continue;
    bool heartbeatDue = false;
    while (nextTick <= now) {  // ticks missed during a long write count once each
      nextTick += tick;
      ++ticks;
      if (options_.heartbeatEveryTicks > 0 && ticks % options_.heartbeatEveryTicks == 0) heartbeatDue = true;
    }
    if (heartbeatDue) {
      long long seconds = static_cast<long long>(std::floor(clock_.wallSeconds()));
      writable = sendAll(fd, eventBytes("{\"heartbeat\":" + std::to_string(seconds) + "}"), sendMs);
    }
  }

  {
    std::lock_guard<std::mutex> guard(lock_);
    removeClientLocked(id);
  }
  ::close(fd);
  limits_.release();
}

}  // namespace zq
