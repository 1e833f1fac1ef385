/*
 * Finds a loopback port that can be bound, tests whether a numeric address accepts TCP
 * connections, and resolves host names, each blocking the calling thread. The connection probes
 * all pass through addressAccepts, which turns the text into a socket address and hands it to one
 * non-blocking connect. Deadlines are absolute steady_clock times, so every pass of a wait loop
 * recomputes what is left instead of starting over. No state is kept here between calls.
 */
#include "agent/loopback_ports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // With SO_REUSEADDR, old connections in TIME_WAIT don't make the port look taken; on Linux a
  // listening socket still does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopbackAddress(port);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Whether both ends of a connected socket are the same address and port.
bool connectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.ss_family != peer.ss_family) {
    return false;
  }
  if (local.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(local);
    const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

bool socketAddressAccepts(const sockaddr_storage& address, socklen_t length,
                          std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  // A non-blocking connect normally reports EINPROGRESS and is finished by the poll below; any
  // other error means closed.
  if (!open && errno == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than 1 ms left counts as expired; `ready` is then not 1 and
      // the port counts as closed.
      if (left.count() <= 0) break;
      // Capped so the count fits poll's int: with 90,000 ms left, the first poll waits 60,000,
      // returns 0, and the loop polls again for the rest.
      ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
    // A refused connection also ends the poll, so only SO_ERROR tells success from failure.
    int error = 0;
    socklen_t size = sizeof error;
    open = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  if (open && connectedToItself(fd)) open = false;
  ::close(fd);
  return open;
}

// `address` as a socket address on `port`; false for text that is no IPv4 or IPv6 literal.
bool socketAddress(const std::string& address, int port, sockaddr_storage& out, socklen_t& length) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
    return true;
  }
  // Both views share this storage, so it is zeroed again. inet_pton takes no zone suffix:
  // "fe80::1%eth0" returns false.
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<int> firstAvailableLoopbackPort(int start, int attempts) {
  for (int offset = 0; offset < std::max(1, attempts); ++offset) {
    // Widened so that a start near INT_MAX can't overflow. From 65534 with 8 attempts, only 65534
    // and 65535 are tried. Candidates below 1 use up attempts too: -1 with 3 attempts tries port 1
    // alone.
    long long candidate = static_cast<long long>(start) + offset;
    if (candidate > 65535) return std::nullopt;
    // Port 0 would bind to any free port; it is never a candidate of its own.
    if (candidate < 1) continue;
    if (canBind(static_cast<int>(candidate))) return static_cast<int>(candidate);
  }
  return std::nullopt;
}

bool addressAccepts(const std::string& address, int port, std::chrono::steady_clock::time_point deadline) {
  // Must precede the narrowing to uint16_t, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) return false;
  sockaddr_storage socket{};
  socklen_t length = 0;
  if (!socketAddress(address, port, socket, length)) return false;
  return socketAddressAccepts(socket, length, deadline);
}

bool loopbackAddressAccepts(LoopbackFamily family, int port, std::chrono::steady_clock::time_point deadline) {
  return addressAccepts(family == LoopbackFamily::IPv4 ? "127.0.0.1" : "::1", port, deadline);
}

HostAddresses lookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline) {
  struct Lookup {
    bool done = false;
    HostAddresses result;
  } lookup;
  // A private context, pushed before the lookup starts, makes the callback run inside the loop
  // below rather than in another main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GResolver* resolver = g_resolver_get_default();
  g_resolver_lookup_by_name_async(
      resolver, host.c_str(), cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* lookup = static_cast<Lookup*>(data);
        GError* error = nullptr;
        GList* found = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
        // On failure the list is null, so no address is added and only `error` is set.
        for (GList* item = found; item && lookup->result.addresses.size() < kMaxHostAddresses; item = item->next) {
          gchar* text = g_inet_address_to_string(G_INET_ADDRESS(item->data));
          lookup->result.addresses.emplace_back(text);
          g_free(text);
        }
        g_resolver_free_addresses(found);
        if (error) {
          lookup->result.error = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                                     ? std::string(kHostLookupTimedOut)
                                     : std::string(error->message);
          g_error_free(error);
        }
        lookup->done = true;
      },
      &lookup);
  // The callback writes into `lookup` on this stack frame, so even after the deadline the loop
  // runs on until the cancelled lookup has reported back.
  while (!lookup.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !g_cancellable_is_cancelled(cancellable)) g_cancellable_cancel(cancellable);
    if (g_main_context_iteration(context, FALSE)) continue;
    // Nothing ready: wait for the answer, or for the deadline to cancel the lookup.
    GSource* wake = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left.count(), 1, 1000)));
    // The callback does nothing: the timer exists only to end the blocking iteration. With 5,000
    // ms left it fires after 1,000; once the deadline has passed, after 1.
    g_source_set_callback(
        wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    // The timer may not have fired yet, so it is detached from the context before the reference is
    // dropped.
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  // g_resolver_get_default returns a reference that the caller owns.
  g_object_unref(resolver);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return lookup.result;
}

bool loopbackPortIsOpen(int port) {
  return loopbackAddressAccepts(LoopbackFamily::IPv4, port,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(kPortProbeTimeoutMs));
}

}  // namespace zq
