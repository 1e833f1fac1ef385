#include "pageserver/tiny_http_server.h"

#include "support/background_workers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestBytes = 8192;
// Connections wait here while every place under the cap is taken. The system's largest backlog
// (the kernel lowers it to its own limit): when the backlog is full new connections are dropped,
// and a flood of local sockets reconnecting as soon as they are ended would keep the page out.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kEventsPerWait = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// At the cap with no connection silent for long enough: how soon accepting is tried again.
constexpr auto kCapRecheck = std::chrono::milliseconds(10);
// How long a peer's close may wait to be noticed while nothing else wakes the acceptor.
constexpr auto kDrainSweep = std::chrono::milliseconds(5);

bool isPersistentAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The connections that have sent nothing yet, over all acceptors, oldest first. An acceptor takes
// its connection out before closing the descriptor, under the lock an eviction holds, so an
// eviction never reaches a descriptor that has been closed and reused meanwhile.
class TinyHTTPServer::SilentConnections {
  struct Entry {
    int fd;
    Clock::time_point since;
    bool evicted;
  };

 public:
  using Handle = std::list<Entry>::iterator;

  Handle add(int fd, Clock::time_point since) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({fd, since, false});
    return std::prev(entries_.end());
  }

  void remove(Handle entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entry->evicted) --evicted_;
    entries_.erase(entry);
  }

  // Ends the oldest connection silent since `silentSince` or earlier; its acceptor sees the end
  // and closes it. False when there is none. Acceptors add their connections in no common order,
  // so every entry is looked at (no more than the cap of them).
  bool evictOldest(Clock::time_point silentSince) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry* oldest = nullptr;
    for (Entry& entry : entries_) {
      // An ended one stays until its acceptor has closed it.
      if (entry.evicted || entry.since > silentSince) continue;
      if (!oldest || entry.since < oldest->since) oldest = &entry;
    }
    if (!oldest) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->evicted = true;
    ++evicted_;
    return true;
  }

  size_t silentCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size() - evicted_;
  }

 private:
  std::mutex mutex_;
  std::list<Entry> entries_;
  size_t evicted_ = 0;  // entries ended and not yet closed
};

// One thread's share of the server: it accepts from the shared listening socket and serves what it
// accepted, all with non-blocking calls on its own epoll set. A connection goes through three
// phases, each with a fixed time limit, so each phase's list is already ordered by deadline.
class TinyHTTPServer::Acceptor {
 public:
  // Its own descriptor of the listening socket and its own epoll set; nullptr when either cannot
  // be had.
  static std::unique_ptr<Acceptor> open(int listenFD, int stopFD, size_t drainShare) {
    auto acceptor = std::unique_ptr<Acceptor>(new Acceptor());
    acceptor->drainShare_ = std::max<size_t>(drainShare, 1);
    acceptor->listenFD_ = ::fcntl(listenFD, F_DUPFD_CLOEXEC, 0);
    acceptor->epollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    acceptor->drainEpollFD_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (acceptor->listenFD_ < 0 || acceptor->epollFD_ < 0 || acceptor->drainEpollFD_ < 0) return nullptr;
    struct epoll_event stop {};
    stop.events = EPOLLIN;
    stop.data.ptr = &acceptor->stopTag_;
    if (::epoll_ctl(acceptor->epollFD_, EPOLL_CTL_ADD, stopFD, &stop) != 0) return nullptr;
    acceptor->stopFD_ = stopFD;
    if (!acceptor->watchListeningSocket()) return nullptr;
    return acceptor;
  }

  ~Acceptor() {
    if (listenFD_ >= 0) ::close(listenFD_);
    if (epollFD_ >= 0) ::close(epollFD_);
    if (drainEpollFD_ >= 0) ::close(drainEpollFD_);
  }

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  void run(TinyHTTPServer& server) {
    server_ = &server;
    // sendfile() has no MSG_NOSIGNAL: a peer gone mid-answer must give EPIPE, never end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    struct epoll_event events[kEventsPerWait];
    while (listening_ || connections() > 0) {
      int ready = ::epoll_wait(epollFD_, events, kEventsPerWait, timeoutMs());
      if (ready < 0 && errno != EINTR) break;
      now_ = Clock::now();
      for (int i = 0; i < ready; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listenTag_) {
          acceptOne();
        } else if (tag == &stopTag_) {
          stopListening();
        } else {
          auto& c = *static_cast<Connection*>(tag);
          c.armed = false;  // one-shot: reported once, then silent until watched again
          proceed(c);
        }
      }
      if (!phases_[kDraining].empty()) sweepDrains();
      expire();
    }
    for (auto& phase : phases_) {
      while (!phase.empty()) close(phase.front());
    }
  }

 private:
  enum Phase { kReceiving, kSending, kDraining, kPhaseCount };

  struct Connection {
    int fd = -1;
    Phase phase = kReceiving;
    Clock::time_point deadline;
    Clock::time_point acceptedAt;
    std::optional<SilentConnections::Handle> silent;  // while it waits for its first bytes
    bool placed = false;                              // holds a place under maxConnections
    uint32_t watched = 0;                             // the events last asked of epoll; 0 while not registered
    bool armed = false;                               // registered and not yet reported since
    StaticAnswer answer;
    size_t sent = 0;       // bytes of answer.bytes written
    off_t fileOffset = 0;  // bytes of answer.file written
    std::list<Connection>::iterator self;
  };

  enum class Progress { kDone, kBlocked, kFailed };

  Acceptor() = default;

  size_t connections() const {
    return phases_[kReceiving].size() + phases_[kSending].size() + phases_[kDraining].size();
  }

  Clock::duration limitOf(Phase phase) const {
    const TinyHTTPServerLimits& limits = server_->limits_;
    switch (phase) {
      case kReceiving:
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.receiveTimeoutSeconds));
      case kSending: return std::chrono::milliseconds(limits.sendTimeoutMs);
      default: return std::chrono::milliseconds(limits.drainTimeoutMs);
    }
  }

  int timeoutMs() const {
    bool any = false;
    Clock::time_point next;
    auto consider = [&](Clock::time_point t) {
      if (!any || t < next) next = t;
      any = true;
    };
    for (const auto& phase : phases_) {
      if (!phase.empty()) consider(phase.front().deadline);
    }
    if (!phases_[kDraining].empty()) consider(now_ + kDrainSweep);
    if (resumeAt_) consider(*resumeAt_);
    if (!any) return -1;
    // From the time taken after the last wait: the work since then only makes the wait shorter.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now_).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000));
  }

  bool watchListeningSocket() {
    struct epoll_event listen {};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;  // one acceptor woken per connection, not all
    listen.data.ptr = &listenTag_;
    if (::epoll_ctl(epollFD_, EPOLL_CTL_ADD, listenFD_, &listen) == 0) return true;
    listen.events = EPOLLIN;
    return ::epoll_ctl(epollFD_, EPOLL_CTL_ADD, listenFD_, &listen) == 0;
  }

  void stopListening() {
    if (!listening_) return;
    listening_ = false;
    if (!parked_) resumeAt_.reset();  // a parked connection still waits for its place
    ::epoll_ctl(epollFD_, EPOLL_CTL_DEL, stopFD_, nullptr);
    ::close(listenFD_);  // the last reference to the socket here: epoll forgets it
    listenFD_ = -1;
  }

  // The socket stays readable while the acceptor does not accept, so it stops watching it until
  // resumeAt_ instead of spinning.
  void pauseAccepting(Clock::duration pause) {
    ::epoll_ctl(epollFD_, EPOLL_CTL_DEL, listenFD_, nullptr);
    resumeAt_ = now_ + pause;
  }

  // A place under the cap for one more connection: a free one, or that of the oldest connection
  // silent for long enough, which is ended for it.
  bool takePlace() {
    const TinyHTTPServerLimits& limits = server_->limits_;
    if (server_->unanswered_.fetch_add(1) < limits.maxConnections) return true;
    if (server_->silent_->evictOldest(now_ - std::chrono::milliseconds(limits.silentAgeToEvictMs))) return true;
    --server_->unanswered_;
    return false;
  }

  // A place is taken only for a connection already accepted: several acceptors may be woken for
  // the same one, and only the one that got it may end a silent connection for it.
  void acceptOne() {
    if (parked_) return;
    int client = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // Out of descriptors or memory: waiting on the socket would only spin.
      if (isPersistentAcceptError(errno)) pauseAccepting(kAcceptPause);
      return;
    }
    auto& list = phases_[kReceiving];
    list.emplace_back();
    Connection& c = list.back();
    c.fd = client;
    c.phase = kReceiving;
    // Read now, not at the last wake-up: silent connections are ended oldest first.
    c.acceptedAt = Clock::now();
    c.deadline = c.acceptedAt + limitOf(kReceiving);
    c.self = std::prev(list.end());
    ++server_->inService_;
    if (!takePlace()) {
      // At the cap: it waits unread, and the acceptor takes no other until it has a place; the
      // connections after it wait in the backlog.
      parked_ = &c;
      pauseAccepting(kCapRecheck);
      return;
    }
    c.placed = true;
    // The request has usually arrived with the connection.
    receive(c);
  }

  // Gives the parked connection its place once there is one, then accepts again.
  void resumeAccepting() {
    if (parked_) {
      if (!takePlace()) {
        resumeAt_ = now_ + kCapRecheck;
        return;
      }
      Connection& c = *parked_;
      parked_ = nullptr;
      c.placed = true;
      receive(c);
    }
    if (listening_ && !watchListeningSocket()) resumeAt_ = now_ + kAcceptPause;
  }

  void proceed(Connection& c) {
    switch (c.phase) {
      case kReceiving: receive(c); break;
      case kSending: send(c); break;
      default: drain(c); break;
    }
  }

  // The request is answered from this one receive; bytes beyond it are never parsed.
  void receive(Connection& c) {
    ssize_t received;
    do {
      received = ::recv(c.fd, request_, sizeof request_, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && wouldBlock(errno)) {
      if (!c.silent) c.silent = server_->silent_->add(c.fd, c.acceptedAt);
      watch(c, EPOLLIN);
      return;
    }
    if (received <= 0) {  // closed (or ended at the cap) before sending anything, or an error: no answer
      close(c);
      return;
    }
    try {
      c.answer = server_->folder_.answer(std::string_view(request_, static_cast<size_t>(received)));
    } catch (const std::exception&) {  // out of memory: the connection ends without an answer
      close(c);
      return;
    }
    moveTo(c, kSending);
    send(c);
  }

  void send(Connection& c) {
    switch (pump(c)) {
      case Progress::kBlocked: watch(c, EPOLLOUT); return;
      case Progress::kFailed: close(c); return;
      case Progress::kDone: break;
    }
    c.answer = StaticAnswer();  // the file is closed and the memory freed while the peer reads
    // End our side of the stream, then drop what the peer still sends until it closes (drain).
    ::shutdown(c.fd, SHUT_WR);
    moveTo(c, kDraining);
    watch(c, EPOLLIN);
  }

  // Writes as much of the answer as the socket takes. Every write goes with MSG_MORE: either the
  // body follows from the file or the shutdown after the answer does, which sends what is held
  // back with the end of the stream, so a small answer leaves as one segment carrying the FIN.
  Progress pump(Connection& c) {
    const std::string& bytes = c.answer.bytes;
    const bool fileFollows = c.answer.file >= 0 && c.answer.fileLength > 0;
    while (c.sent < bytes.size()) {
      ssize_t n = ::send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL | MSG_MORE);
      if (n >= 0) {
        c.sent += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        return wouldBlock(errno) ? Progress::kBlocked : Progress::kFailed;
      }
    }
    const off_t end = static_cast<off_t>(c.answer.fileLength);
    while (fileFollows && c.fileOffset < end) {
      ssize_t n = ::sendfile(c.fd, c.answer.file, &c.fileOffset, static_cast<size_t>(end - c.fileOffset));
      if (n == 0) return Progress::kFailed;  // the file shrank: less is left than the head promised
      if (n < 0 && errno != EINTR) return wouldBlock(errno) ? Progress::kBlocked : Progress::kFailed;
    }
    return Progress::kDone;
  }

  // Connections that have their answer wait in a set of their own, looked at whenever the acceptor
  // is awake anyway (or kDrainSweep after it last was): a peer's close then costs no wake-up.
  void sweepDrains() {
    int ready = ::epoll_wait(drainEpollFD_, drainEvents_, kEventsPerWait, 0);
    for (int i = 0; i < ready; ++i) {
      auto& c = *static_cast<Connection*>(drainEvents_[i].data.ptr);
      c.armed = false;
      drain(c);
    }
  }

  // Reads and drops input after the answer until the peer closes (or the drain time runs out).
  void drain(Connection& c) {
    for (;;) {
      ssize_t n = ::recv(c.fd, discard_, sizeof discard_, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) {
        watch(c, EPOLLIN);
        return;
      }
      close(c);  // the peer has closed, or the connection failed
      return;
    }
  }

  void moveTo(Connection& c, Phase phase) {
    if (c.phase == kReceiving) forgetSilence(c);
    phases_[phase].splice(phases_[phase].end(), phases_[c.phase], c.self);
    c.phase = phase;
    c.deadline = now_ + limitOf(phase);
    if (phase == kDraining) {
      // Answered: its place under the cap is free for the next connection at once.
      --server_->unanswered_;
      // Watched in the drain set from now on. A registration in the main set that was reported
      // stays silent and goes with the descriptor.
      if (c.armed) ::epoll_ctl(epollFD_, EPOLL_CTL_DEL, c.fd, nullptr);
      c.watched = 0;
      c.armed = false;
      boundDrains();
    }
  }

  // Beyond this acceptor's share of draining connections, those whose peer has closed go first,
  // then the oldest: it has had the longest to read its answer.
  void boundDrains() {
    auto& draining = phases_[kDraining];
    if (draining.size() <= drainShare_) return;
    sweepDrains();
    while (draining.size() > drainShare_) close(draining.front());
  }

  void forgetSilence(Connection& c) {
    if (!c.silent) return;
    server_->silent_->remove(*c.silent);
    c.silent.reset();
  }

  int epollOf(const Connection& c) const { return c.phase == kDraining ? drainEpollFD_ : epollFD_; }

  // Connections are watched one-shot: once reported, a registration stays silent until armed again
  // here, so the usual close right after an event needs no EPOLL_CTL_DEL.
  void watch(Connection& c, uint32_t events) {
    if (c.armed && c.watched == events) return;
    struct epoll_event event {};
    event.events = events | EPOLLONESHOT;
    event.data.ptr = &c;
    if (::epoll_ctl(epollOf(c), c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
      close(c);  // cannot be watched (no memory): given up rather than never heard of again
      return;
    }
    c.watched = events;
    c.armed = true;
  }

  void close(Connection& c) {
    // An armed registration is removed explicitly: a child forked meanwhile may hold a copy of the
    // descriptor for a moment, and epoll would go on reporting the closed connection.
    if (c.armed) ::epoll_ctl(epollOf(c), EPOLL_CTL_DEL, c.fd, nullptr);
    forgetSilence(c);  // before the descriptor can be reused
    ::close(c.fd);
    if (&c == parked_) parked_ = nullptr;
    if (c.placed && c.phase != kDraining) --server_->unanswered_;
    phases_[c.phase].erase(c.self);  // closes the answer's file
    --server_->inService_;
  }

  void expire() {
    for (auto& phase : phases_) {
      while (!phase.empty() && phase.front().deadline <= now_) close(phase.front());
    }
    if (resumeAt_ && *resumeAt_ <= now_) {
      resumeAt_.reset();
      resumeAccepting();
    }
  }

  TinyHTTPServer* server_ = nullptr;
  int listenFD_ = -1;
  int epollFD_ = -1;
  int drainEpollFD_ = -1;
  int stopFD_ = -1;
  bool listening_ = true;
  std::optional<Clock::time_point> resumeAt_;  // accepting resumes then (or is tried)
  // Accepted at the cap and not yet read: it waits for a place under maxConnections.
  Connection* parked_ = nullptr;
  Clock::time_point now_ = Clock::now();
  char listenTag_ = 0;
  char stopTag_ = 0;
  std::list<Connection> phases_[kPhaseCount];
  size_t drainShare_ = 1;
  struct epoll_event drainEvents_[kEventsPerWait];
  char request_[kMaxRequestBytes];
  char discard_[16384];
};

std::shared_ptr<TinyHTTPServer> TinyHTTPServer::create(std::string resourceDir, TinyHTTPServerLimits limits) {
  return std::make_shared<TinyHTTPServer>(std::move(resourceDir), limits);
}

TinyHTTPServer::TinyHTTPServer(std::string resourceDir, TinyHTTPServerLimits limits)
    : folder_(std::move(resourceDir)), limits_(limits), silent_(std::make_unique<SilentConnections>()) {}

size_t TinyHTTPServer::silentConnections() const { return silent_->silentCount(); }

TinyHTTPServer::~TinyHTTPServer() {
  stop();
  // Every acceptor held the server while it ran, so none is left that could still read this.
  if (stopEventFD_ >= 0) ::close(stopEventFD_);
}

bool TinyHTTPServer::start(uint16_t port) {
  std::weak_ptr<TinyHTTPServer> weakSelf = weak_from_this();
  if (weakSelf.expired()) return false;  // the acceptors could not keep the server alive

  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (started_) return false;

  // Non-blocking: acceptors race for each connection, and the losers must not wait in accept().
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return false;
  }
  stopEventFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEventFD_ < 0) {
    ::close(fd);
    return false;
  }

  unsigned wanted = limits_.acceptors;
  if (wanted == 0) wanted = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxAcceptors);
  const size_t drainShare = (limits_.maxDrainingConnections + wanted - 1) / wanted;
  unsigned started = 0;
  for (unsigned i = 0; i < wanted; ++i) {
    std::unique_ptr<Acceptor> acceptor = Acceptor::open(fd, stopEventFD_, drainShare);
    if (!acceptor) break;
    // Each acceptor holds a worker for the server's life; std::function needs a copyable task.
    std::shared_ptr<Acceptor> shared = std::move(acceptor);
    bool posted = BackgroundWorkers::shared().post(
        [weakSelf, shared] {
          auto self = weakSelf.lock();
          if (!self) return;
          ++self->acceptorCount_;
          shared->run(*self);
          --self->acceptorCount_;
        },
        BackgroundWorkers::Kind::Long);
    if (!posted) break;  // no more workers: serve with those there are
    ++started;
  }
  if (started == 0) {
    ::close(stopEventFD_);
    stopEventFD_ = -1;
    ::close(fd);
    return false;
  }
  started_ = true;
  socketFD_.store(fd);
  port_.store(port);
  isRunning_.store(true);
  return true;
}

void TinyHTTPServer::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  isRunning_.store(false);
  int fd = socketFD_.load();
  if (fd < 0) return;
  // Shutting the listening socket down ends listening at once, also for the acceptors' own
  // descriptors of it; they let go of those when the stop event wakes them.
  ::shutdown(fd, SHUT_RDWR);
  socketFD_.store(-1);
  ::close(fd);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stopEventFD_, &one, sizeof one);
}

}  // namespace zq
