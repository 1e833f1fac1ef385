#include "remote/event_streams.h"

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

EventStreams::EventStreams(Services services, Options options)
    : workers_(services.workers),
      clock_(services.clock),
      connectionEnded_(std::move(services.connectionEnded)),
      options_(options) {}

void EventStreams::updateSnapshot(const std::string& jsonText) {
  std::string value = jsonText.empty() ? "{}" : jsonText;
  // Built before taking the lock, once for every stream.
  auto event = std::make_shared<const std::string>(eventBytes(value));
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (value == snapshot_) return;
    snapshot_ = std::move(value);
    for (auto& client : clients_) client.pending = event;
  }
  wake_.notify_all();
}

std::string EventStreams::currentSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return snapshot_;
}

size_t EventStreams::openCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clients_.size();
}

EventStreams::Client* EventStreams::findLocked(uint64_t clientId) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [clientId](const Client& c) { return c.id == clientId; });
  return it == clients_.end() ? nullptr : &*it;
}

void EventStreams::removeLocked(uint64_t clientId) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [clientId](const Client& c) { return c.id == clientId; });
  if (it == clients_.end()) return;
  ::shutdown(it->fd, SHUT_RDWR);  // ends a write in progress; the stream's own task closes it
  clients_.erase(it);
  wake_.notify_all();
}

void EventStreams::makeRoomLocked(const std::string& tokenDigest) {
  // The oldest streams go first: a phone that reloads its page keeps working while the streams it
  // left behind (possibly on a dead connection) give way.
  auto ofDevice = [&](const Client& c) { return c.tokenDigest == tokenDigest; };
  while (static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), ofDevice)) >=
         std::max<size_t>(options_.maxStreamsPerDevice, 1)) {
    removeLocked(std::find_if(clients_.begin(), clients_.end(), ofDevice)->id);
  }
}

void EventStreams::dropUnpaired(const std::function<bool(const std::string&)>& isPaired) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint64_t> gone;
  for (const auto& client : clients_) {
    if (!isPaired(client.tokenDigest)) gone.push_back(client.id);
  }
  for (uint64_t id : gone) removeLocked(id);
}

void EventStreams::dropAll() {
  {
    // Shut down under the lock, so a task cannot close (and the number be reused) before.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& client : clients_) ::shutdown(client.fd, SHUT_RDWR);
    clients_.clear();
  }
  wake_.notify_all();
}

StreamStart EventStreams::start(int fd, const std::string& tokenDigest) {
  std::lock_guard<std::mutex> guard(lock_);
  // A device at its own bound swaps its oldest stream for this one and takes no further place.
  size_t ofDevice = static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.tokenDigest == tokenDigest; }));
  bool replacesOne = ofDevice >= std::max<size_t>(options_.maxStreamsPerDevice, 1);
  if (!replacesOne && clients_.size() >= options_.maxStreams) return StreamStart::Busy;
  const uint64_t id = nextClientId_;
  // Posted with the lock held: the task finds itself in clients_ however soon it starts. Later
  // snapshots reach it through its slot.
  if (!workers_.post([this, fd, id, first = snapshot_] { run(fd, id, first); }, BackgroundWorkers::Kind::Long)) {
    return StreamStart::Busy;
  }
  ++nextClientId_;
  makeRoomLocked(tokenDigest);
  clients_.push_back(Client{id, fd, tokenDigest, nullptr});
  return StreamStart::Started;
}

void EventStreams::run(int fd, uint64_t id, const std::string& first) {
  const int sendMs = options_.sendTimeoutMs;
  using Clock = std::chrono::steady_clock;
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.tickSeconds));
  auto nextTick = Clock::now() + tick;
  long long ticks = 0;
  bool writable = sendAll(fd, kStreamHead.data(), kStreamHead.size(), sendMs) && sendAll(fd, eventBytes(first), sendMs);
  while (writable) {
    std::shared_ptr<const std::string> event;
    {
      // A stream that is no longer listed was dropped: its device was unpaired, a newer stream of
      // the device replaced it, or the server stopped.
      std::unique_lock<std::mutex> guard(lock_);
      Client* self = nullptr;
      wake_.wait_until(guard, nextTick, [&] {
        self = findLocked(id);
        return !self || self->pending;
      });
      if (!self) break;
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
    removeLocked(id);
  }
  ::close(fd);
  connectionEnded_();
}

}  // namespace zq
