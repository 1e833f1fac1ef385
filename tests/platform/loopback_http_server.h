// A small HTTP/1.1 server on 127.0.0.1 for fetch tests: each path answers with a status, headers
// and a body after an optional delay, and every request's head is kept. A route may stream a large
// or endless run of filler bytes after its body, with a Content-Length or chunked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

  struct Route {
    Route(int status = 200, std::string body = "", std::string extraHeaders = "", double delaySeconds = 0)
        : status(status), body(std::move(body)), extraHeaders(std::move(extraHeaders)), delaySeconds(delaySeconds) {}
    int status;
    std::string body;
    std::string extraHeaders;  // "Name: value\r\n" lines
    double delaySeconds;
    size_t fillerBytes = 0;        // bytes streamed after the body; kEndless (chunked only) never ends
    std::string fillerUnit = "a";  // repeated to make the filler (the last copy may be cut short)
    bool chunked = false;          // Transfer-Encoding: chunked instead of a Content-Length
    bool keepAlive = false;        // announce a reusable connection (the server still closes it after)
    bool held = false;             // answer only after release() (or the server's end)
  };
  static Route filler(size_t bytes, bool chunked, std::string unit = "a") {
    Route route;
    route.fillerBytes = bytes;
    route.fillerUnit = std::move(unit);
    route.chunked = chunked;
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
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Lets every held route answer.
  void release() { released_ = true; }
  size_t requestCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_.size();
  }
  std::vector<std::string> requestHeads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_;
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
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(route.delaySeconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (route.held && !released_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string framing = route.chunked ? "Transfer-Encoding: chunked"
                                        : "Content-Length: " + std::to_string(route.body.size() + route.fillerBytes);
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n" + framing +
                           (route.keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n") +
                           route.extraHeaders + "\r\n" + frame(route, route.body);
    bool sent = sendAll(client, response);
    std::string block;
    while (block.size() < 64 * 1024) block += route.fillerUnit;
    for (size_t left = route.fillerBytes; sent && left > 0 && !stopping_;) {
      size_t n = std::min(left, block.size());
      sent = sendAll(client, frame(route, block.substr(0, n)));
      if (left != kEndless) left -= n;
    }
    if (sent && route.chunked) sendAll(client, "0\r\n\r\n");
    ::close(client);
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
  std::atomic<bool> released_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace zq::testing
