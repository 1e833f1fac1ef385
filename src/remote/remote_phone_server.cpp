/*
 * Runs the phone server: an accept thread admits local peers within the limits and posts each
 * connection to the workers, where one request is read and routed. The start and stop sequences
 * are serialised by lifecycle_, while lock_ guards the listening socket, the running flag and the
 * pairing registry that other threads read. Where locks nest, lifecycle_ comes first, then
 * saveLock_, then lock_. Slow work such as joining, storing settings and drawing QR images is done
 * without lock_.
 */
#include "remote/remote_phone_server.h"

#include "remote/lan_address.h"
#include "remote/peer_policy.h"
#include "remote/qr_image.h"
#include "remote/secure_random.h"
#include "support/atomic_file.h"
#include "support/background_workers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace zq {
namespace {

// "2024-05-01 08:30:00 +0000"
std::string utcDateText(double secondsSinceEpoch) {
  // Floor rather than truncation keeps times before the epoch in the right second: -0.5 becomes
  // -1.
  time_t seconds = static_cast<time_t>(std::floor(secondsSinceEpoch));
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

// The range is inclusive: first 8000 with count 10 reads 8000-8009.
std::string noFreePortMessage(uint16_t first, int count) {
  return "端口 " + std::to_string(first) + "-" + std::to_string(first + count - 1) + " 都被占用，无法开启远程连接";
}

}  // namespace

// Streams are capped one below the connection limit, so long-lived streams cannot take up every
// connection and shut out ordinary requests: a limit of 32 allows at most 31 streams, and a limit
// of 0 allows none. A stream that ends gives its connection place back through connectionEnded.
RemotePhoneServer::RemotePhoneServer(EventLoop& loop, SettingsStore& settings, const Clock& clock,
                                     RemoteServerOptions options)
    : settings_(settings),
      clock_(clock),
      options_(std::move(options)),
      pairing_(clock),
      workers_(options_.workers ? *options_.workers : BackgroundWorkers::shared()),
      limits_(options_.maxConnections, options_.maxRequestsPerPeer),
      streams_(
          EventStreams::Services{
              .workers = workers_, .clock = clock_, .connectionEnded = [this] { limits_.release(); }},
          EventStreams::Options{.maxStreams = std::min(options_.maxEventStreams,
                                                       options_.maxConnections > 0 ? options_.maxConnections - 1 : 0),
                                .maxStreamsPerDevice = options_.maxStreamsPerDevice,
                                .tickSeconds = options_.streamTickSeconds,
                                .heartbeatEveryTicks = options_.heartbeatEveryTicks,
                                .sendTimeoutMs = options_.eventSendTimeoutMs}),
      routes_(*this, loop,
              PhoneRoutes::Options{.responseSendTimeoutMs = options_.responseSendTimeoutMs,
                                   .pageCommandTimeoutSeconds = options_.pageCommandTimeoutSeconds}) {}

// Connection tasks hold a pointer to this object, so after stopping, the destructor waits for the
// admitted connections to finish before the members go away.
RemotePhoneServer::~RemotePhoneServer() {
  {
    std::lock_guard<std::mutex> life(lifecycle_);
    stopLocked();
  }
  limits_.waitUntilIdle();
}

Json RemotePhoneServer::start(const std::string& resourceDir, WebView* webView) {
  std::lock_guard<std::mutex> life(lifecycle_);
  // A start on a running server is a restart: the old accept thread is joined before any state is
  // replaced.
  stopLocked();
  {
    std::lock_guard<std::mutex> guard(lock_);
    resourceDir_ = resourceDir;
    webView_ = webView;
  }
  writeStartRecord(webView == nullptr);
  loadDevices();
  // Shared by both failures below, a bind that found no port and a thread that could not be
  // created.
  Json failure{{"ok", false}, {"error", noFreePortMessage(options_.firstPort, options_.portCount)}};
  int fd = bindAny(options_.firstPort);
  if (fd < 0) return failure;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Published before the thread starts, because the accept loop leaves at once unless it finds
    // its own descriptor here.
    listenFD_ = fd;
    running_ = true;
  }
  // Forced, so each successful bind begins with a new pairing code.
  refreshCode(true);
  try {
    acceptThread_ = std::thread(&RemotePhoneServer::acceptLoop, this, fd);
  } catch (const std::exception&) {
    {
      // No accept loop exists to close the socket, so the published state is undone and the
      // descriptor closed here.
      std::lock_guard<std::mutex> guard(lock_);
      listenFD_ = -1;
      running_ = false;
    }
    ::close(fd);
    return failure;
  }
  return status();
}

void RemotePhoneServer::stop() {
  std::lock_guard<std::mutex> life(lifecycle_);
  stopLocked();
}

// The caller holds lifecycle_. Also fine when nothing runs: the shutdown and the join are then
// skipped.
void RemotePhoneServer::stopLocked() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    // Shut down, do not close: the accept loop and the stream tasks own these sockets and close
    // them once they have noticed. Done under the lock so an owner cannot close (and the number be
    // reused) before the shutdown.
    if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
    listenFD_ = -1;
    streams_.dropAll();
  }
  // Joined after lock_ is released, since the accept loop needs that lock to notice the stop.
  if (acceptThread_.joinable()) acceptThread_.join();
  saveDevices();
}

bool RemotePhoneServer::isRunning() const {
  std::lock_guard<std::mutex> guard(lock_);
  return running_;
}

uint16_t RemotePhoneServer::port() const {
  std::lock_guard<std::mutex> guard(lock_);
  return port_;
}

// Tries consecutive ports and returns a listening socket, or -1. Port 0 lets the system choose, so
// a single attempt is made.
int RemotePhoneServer::bindAny(uint16_t firstPort) {
  int attempts = firstPort == 0 ? 1 : options_.portCount;
  for (int i = 0; i < attempts; ++i) {
    int port = firstPort + i;
    // Starting at 65530 with a count of 10, this ends the search after six ports instead of
    // wrapping around.
    if (port > 65535) break;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Lets a restart bind the same port while connections of the previous run linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, options_.bindAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      continue;
    }
    // Read back from the socket because with port 0 the number is known only after the bind.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::lock_guard<std::mutex> guard(lock_);
    port_ = ntohs(address.sin_port);
    return fd;
  }
  return -1;
}

// Owns the listening socket and closes it on the way out. Comparing the descriptor as well as the
// flag ties the loop to the start that created it.
void RemotePhoneServer::acceptLoop(int listenFD) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!running_ || listenFD_ != listenFD) break;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_ || listenFD_ != listenFD) break;
      }
      // A lasting error, such as running out of descriptors, would otherwise make this loop spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&peer);
    // Only this machine and the local network; anything else gets no answer at all. Beyond the
    // limits a connection is closed at once rather than kept waiting.
    std::string peerText = peerAddressText(address, peerLength);
    // The address is tested first, so a peer from outside takes no place in the limits and there
    // is nothing to give back.
    if (!isLocalNetworkAddress(address, peerLength) || !limits_.admit(peerText)) {
      ::close(fd);
      continue;
    }
    // When the task cannot be queued, serveConnection will not run, so both counts taken by admit
    // are returned here.
    if (!workers_.post([this, fd, peerText] { serveConnection(fd, peerText); })) {
      ::close(fd);
      limits_.requestDone(peerText);
      limits_.release();
    }
  }
  ::close(listenFD);
}

// An admitted connection holds two counts: the peer's request count, returned once reading ends,
// and the connection place, returned after the answer or later by the stream.
void RemotePhoneServer::serveConnection(int fd, const std::string& peer) {
  std::optional<PhoneRequest> request = readRequest(fd, options_.requestTimeoutSeconds);
  // Returned even when no request could be read, and before routing, so a slow page command does
  // not count against the peer.
  limits_.requestDone(peer);
  if (request && routes_.handle(fd, *request)) return;  // the stream's own task closes and releases
  ::close(fd);
  limits_.release();
}

void RemotePhoneServer::writeStartRecord(bool withoutWebView) {
  std::string line = "[" + utcDateText(clock_.wallSeconds()) +
                     "] remote start webViewNil=" + (withoutWebView ? "true" : "false") + "\n";
  writeFileAtomically(options_.startRecordPath, line, 0600);
}

// The store is read before taking lock_, so other threads are not held up by it.
void RemotePhoneServer::loadDevices() {
  std::optional<Json> stored = settings_.value(kDefaultsKey);
  std::lock_guard<std::mutex> guard(lock_);
  pairing_.load(stored);
  devicesLoaded_ = true;
}

void RemotePhoneServer::saveDevices() {
  // Held from the copy to the write, so saves land in the order of their copies: a pairing that
  // overlaps a revocation can never store the older registry last.
  std::lock_guard<std::mutex> saving(saveLock_);
  Json records;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Before the first load the registry in memory is empty, not the stored one: saving it would
    // unpair every phone (the stop at the beginning of the first start would do exactly that).
    if (!devicesLoaded_) return;
    records = pairing_.storedForm();
  }
  // Written after lock_ is released but still under saveLock_, which keeps the order without
  // blocking requests.
  settings_.set(kDefaultsKey, std::move(records));
}

std::string RemotePhoneServer::currentLanAddress() const {
  return options_.lanAddress ? options_.lanAddress() : lanIP();
}

// Collects what the page shows about the server, copying the guarded values under one lock so that
// they belong together. When stopped, the reply carries no address, code or devices.
Json RemotePhoneServer::status() {
  refreshCode(false);
  bool running;
  uint16_t port;
  std::string code;
  long long expiresIn;
  Json devices;
  bool hasWebView;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running = running_;
    if (!running) return Json{{"ok", true}, {"running", false}};
    port = port_;
    code = pairing_.code();
    expiresIn = pairing_.expiresIn();
    devices = pairing_.deviceList();
    hasWebView = webView_ != nullptr;
  }
  // The interface list and the QR image are made outside the lock from the values read above.
  std::string ip = currentLanAddress();
  // The QR image encodes this address plus "?c=" and the code, so scanning passes the code along;
  // if no image can be made, "qr" is an empty string.
  std::string url = "http://" + ip + ":" + std::to_string(port) + "/remote";
  return Json{{"ok", true},
              {"running", true},
              {"port", port},
              {"ip", ip},
              {"url", url},
              {"code", code},
              {"expiresIn", expiresIn},
              {"qr", qrDataURL(url + "?c=" + code).value_or("")},
              {"devices", devices},
              {"lanOnly", true},
              {"hasWebView", hasWebView}};
}

void RemotePhoneServer::refreshCode(bool force) {
  std::lock_guard<std::mutex> guard(lock_);
  pairing_.refreshCode(force);
}

// Unlike status, this answers with the same fields whether or not the server runs.
Json RemotePhoneServer::pairInfo(bool includeSecret) {
  refreshCode(false);
  bool running;
  bool hasWebView;
  long long expiresIn;
  uint16_t port;
  std::string code;
  {
    std::lock_guard<std::mutex> guard(lock_);
    running = running_;
    hasWebView = webView_ != nullptr;
    expiresIn = pairing_.expiresIn();
    port = port_;
    code = pairing_.code();
  }
  std::string url = "http://" + currentLanAddress() + ":" + std::to_string(port) + "/remote";
  Json info{{"ok", true}, {"running", running}, {"hasWebView", hasWebView}, {"expiresIn", expiresIn}, {"url", url}};
  // Code and QR image go together, since the image contains the code.
  if (includeSecret) {
    info["code"] = code;
    info["qr"] = qrDataURL(url + "?c=" + code).value_or("");
  }
  return info;
}

Json RemotePhoneServer::pair(const std::string& code, const std::string& name) {
  DevicePairing::PairOutcome outcome;
  {
    std::lock_guard<std::mutex> guard(lock_);
    outcome = pairing_.pair(code, name, running_);
    if (outcome.paired) dropStreamsOfUnpairedDevicesLocked();  // a full registry lets one go
  }
  // Called after lock_ is released, because saveDevices takes that lock itself. A failed attempt
  // leaves the stored registry alone.
  if (outcome.paired) saveDevices();
  return outcome.reply;
}

bool RemotePhoneServer::authorize(const std::string& token) {
  // An empty token, as handle passes when the request has none, is refused without asking the
  // registry.
  if (token.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return pairing_.authorize(token);
}

Json RemotePhoneServer::revokeDevice(const std::string& id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pairing_.revoke(id);
    dropStreamsOfUnpairedDevicesLocked();  // at once, even in the middle of a write
  }
  // Saved and answered with the lock released, as both calls take it again.
  saveDevices();
  return status();
}

Json RemotePhoneServer::refreshPairCode() {
  refreshCode(true);
  return status();
}

Json RemotePhoneServer::deviceList() {
  std::lock_guard<std::mutex> guard(lock_);
  return pairing_.deviceList();
}

std::string RemotePhoneServer::resourceDir() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resourceDir_;
}

WebView* RemotePhoneServer::webView() const {
  std::lock_guard<std::mutex> guard(lock_);
  return webView_;
}

void RemotePhoneServer::updateSnapshot(const std::string& jsonText) { streams_.updateSnapshot(jsonText); }

std::string RemotePhoneServer::currentSnapshot() const { return streams_.currentSnapshot(); }

size_t RemotePhoneServer::openStreamCount() const { return streams_.openCount(); }

// Runs under lock_ from the running check to the stream's start, so a concurrent stop either
// refuses the stream or finds it among those it drops.
StreamStart RemotePhoneServer::startSSE(int fd, const std::string& token) {
  // Streams are registered by the token's digest, the same value the registry is asked about when
  // a device is removed.
  const std::string digest = sha256Hex(token);
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_) return StreamStart::Stopped;
  StreamStart started = streams_.start(fd, digest);
  // A revocation since the request was authorised ends the new stream at once, as it would have
  // had it come a moment later.
  if (started == StreamStart::Started && !pairing_.hasTokenDigest(digest)) dropStreamsOfUnpairedDevicesLocked();
  // Stays Started even if the stream was just dropped: its task still owns the socket, and the
  // caller must not close it.
  return started;
}

// The caller holds lock_, which the callback relies on when it reads the pairing registry.
void RemotePhoneServer::dropStreamsOfUnpairedDevicesLocked() {
  streams_.dropUnpaired([this](const std::string& digest) { return pairing_.hasTokenDigest(digest); });
}

}  // namespace zq
