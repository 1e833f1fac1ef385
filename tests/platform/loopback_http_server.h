// A small HTTP/1.1 server on 127.0.0.1 for fetch tests: each path answers with a status, headers
// and a body, and every request's head is kept. A route may stream a large or endless run of
// filler bytes after its body, with a Content-Length or chunked, and may stop after a given number
// of bytes of its response until the test calls release(): the test then knows the client is
// waiting for the rest, whatever the machine's speed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::testing {

class LoopbackHTTPServer {
 public:
  static constexpr size_t kEndless = SIZE_MAX;
  static constexpr size_t kNeverHeld = SIZE_MAX;

  struct Route {
    Route(int status = 200, std::string body = "", std::string extraHeaders = "")
        : status(status), body(std::move(body)), extraHeaders(std::move(extraHeaders)) {}
    int status;
    std::string body;
    std::string extraHeaders;            // "Name: value\r\n" lines
    size_t heldAfterBytes = kNeverHeld;  // bytes of the response (head included) sent before release()
    size_t fillerBytes = 0;              // bytes streamed after the body; kEndless (chunked only) never ends
    std::string fillerUnit = "a";        // repeated to make the filler (the last copy may be cut short)
    bool chunked = false;                // Transfer-Encoding: chunked instead of a Content-Length
    bool keepAlive = false;              // announce a reusable connection (the server still closes it after)
  };
  static Route filler(size_t bytes, bool chunked, std::string unit = "a") {
    Route route;
    route.fillerBytes = bytes;
    route.fillerUnit = std::move(unit);
    route.chunked = chunked;
    return route;
  }
  static Route held(Route route, size_t afterBytes) {
    route.heldAfterBytes = afterBytes;
    return route;
  }

  // On `port`, or on a free one when 0; port() is 0 when it could not be bound.
  explicit LoopbackHTTPServer(std::map<std::string, Route> routes, int port = 0) : routes_(std::move(routes)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) address.sin_port = 0;
    bool bound = address.sin_port != 0 || port == 0;
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = bound ? ntohs(address.sin_port) : 0;
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackHTTPServer() {
    stopping_ = true;
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requestHeads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_;
  }
  size_t requestCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_.size();
  }
  // How many responses stand at their hold, waiting for release().
  size_t holding() {
    std::lock_guard<std::mutex> guard(mutex_);
    return holding_;
  }
  // Lets every held response, and any that reaches its hold later, go on.
  void release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    releasedChanged_.notify_all();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval patience{5, 0};  // a client that stops reading never holds the server's end
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      heads_.push_back(head);
    }
    size_t start = head.find(' ') + 1;
    std::string path = head.substr(start, head.find(' ', start) - start);
    auto it = routes_.find(path);
    Route route = it != routes_.end() ? it->second : Route{404, "not found"};
    size_t untilHold = route.heldAfterBytes;
    // Sends `bytes`, stopping at the route's hold until release(); false once the client is gone.
    auto sendHeld = [&](const std::string& bytes) {
      if (untilHold >= bytes.size()) {
        if (untilHold != kNeverHeld) untilHold -= bytes.size();
        return sendAll(client, bytes);
      }
      if (!sendAll(client, bytes.substr(0, untilHold))) return false;
      waitForRelease();
      const size_t sent = untilHold;
      untilHold = kNeverHeld;
      return sendAll(client, bytes.substr(sent));
    };
    std::string framing = route.chunked ? "Transfer-Encoding: chunked"
                                        : "Content-Length: " + std::to_string(route.body.size() + route.fillerBytes);
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n" + framing +
                           (route.keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n") +
                           route.extraHeaders + "\r\n" + frame(route, route.body);
    bool sent = sendHeld(response);
    std::string block;
    while (block.size() < 64 * 1024) block += route.fillerUnit;
    for (size_t left = route.fillerBytes; sent && left > 0 && !stopping_;) {
      size_t n = std::min(left, block.size());
      sent = sendHeld(frame(route, block.substr(0, n)));
      if (left != kEndless) left -= n;
    }
    if (sent && route.chunked) sendHeld("0\r\n\r\n");
    ::close(client);
  }

  void waitForRelease() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++holding_;
    releasedChanged_.wait(lock, [this] { return released_; });
    --holding_;
  }

  static std::string frame(const Route& route, const std::string& bytes) {
    if (!route.chunked) return bytes;
    if (bytes.empty()) return "";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  }
  // False once the client is gone (it gave up on the body).
  static bool sendAll(int client, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::map<std::string, Route> routes_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::condition_variable releasedChanged_;
  bool released_ = false;
  size_t holding_ = 0;
};

}  // namespace zq::testing
