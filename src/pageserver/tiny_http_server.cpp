#include "pageserver/tiny_http_server.h"

#include "support/json.h"
#include "support/socket_io.h"
#include "support/url_decode.h"
#include "support/utf8.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <exception>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zq {
namespace {

constexpr size_t kMaxRequestBytes = 8192;
constexpr int kListenBacklog = 10;
// A peer that neither sends its request nor reads its answer must not hold a thread for ever.
constexpr double kReceiveTimeoutSeconds = 30.0;
constexpr int kSendWaitTimeoutMs = 30000;

// nullopt for a '%' without two hex digits after it, for a result that is not UTF-8, and for an
// escaped NUL (which would silently cut the file name short at the system call).
std::optional<std::string> decodedPath(const std::string& text) {
  auto out = percentDecode(text, EscapedNul::Refuse);
  if (!out || !isValidUtf8(*out)) return std::nullopt;
  return out;
}

std::string requestLine(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 2;
  }
  return "";
}

std::vector<std::string> spaceSeparatedTokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) tokens.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

std::vector<std::string> normalComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path).lexically_normal()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Lexical containment: "." and ".." resolved, compared component by component so that a sibling
// folder sharing the prefix ("res2" next to "res") is outside.
bool liesInside(const std::string& fullPath, const std::string& folder) {
  if (folder.empty()) return false;
  std::vector<std::string> base = normalComponents(folder);
  std::vector<std::string> full = normalComponents(fullPath);
  if (full.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return false;
  }
  // A relative folder ("res") must not be escaped by a path that climbs above its start.
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (full[i] == "..") return false;
  }
  return true;
}

std::string responseHead(const std::string& status, const std::string& contentType, size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close"
         "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
         "\r\nPragma: no-cache"
         "\r\nExpires: 0"
         "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}

// "200 OK" with the whole content of a regular file, or with an empty body for a folder, any other
// kind of entry or a read error. The file is read straight in after a header sized from fstat, so
// a large body is never copied a second time; a file that changed size meanwhile gets its header
// rewritten with the length actually read.
std::string fileResponse(const std::string& path, const std::string& contentType) {
  const std::string status = "200 OK";
  // O_NONBLOCK so that a FIFO cannot stall the connection's thread in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return responseHead(status, contentType, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return responseHead(status, contentType, 0);
  }
  size_t expected = static_cast<size_t>(st.st_size);
  std::string response = responseHead(status, contentType, expected);
  const size_t headLength = response.size();
  try {
    response.resize(headLength + expected);
  } catch (const std::exception&) {  // too large to hold: answered like a read error
    ::close(fd);
    return responseHead(status, contentType, 0);
  }
  size_t filled = headLength;
  bool failed = false;
  char overflow[4096];  // reading past the expected end only tests for the end of the file
  for (;;) {
    bool full = filled == response.size();
    ssize_t n = full ? ::read(fd, overflow, sizeof overflow)
                     : ::read(fd, response.data() + filled, response.size() - filled);
    if (n > 0) {
      if (full) response.append(overflow, static_cast<size_t>(n));  // the file grew
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n < 0;
      break;
    }
  }
  ::close(fd);
  if (failed) return responseHead(status, contentType, 0);
  response.resize(filled);
  if (filled - headLength != expected) {
    response.replace(0, headLength, responseHead(status, contentType, filled - headLength));
  }
  return response;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isPersistentAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::shared_ptr<TinyHTTPServer> TinyHTTPServer::create(std::string resourceDir,
                                                       BackgroundWorkers& workers) {
  return std::make_shared<TinyHTTPServer>(std::move(resourceDir), workers);
}

TinyHTTPServer::TinyHTTPServer(std::string resourceDir, BackgroundWorkers& workers)
    : resourceDir_(std::move(resourceDir)), workers_(workers) {}

TinyHTTPServer::~TinyHTTPServer() { stop(); }

bool TinyHTTPServer::start(uint16_t port) {
  std::weak_ptr<TinyHTTPServer> weakSelf = weak_from_this();
  if (weakSelf.expired()) return false;  // the loop could not keep the server alive

  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (socketFD_.load() >= 0) return false;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  socketFD_.store(fd);
  port_.store(port);
  isRunning_.store(true);
  try {
    std::thread([weakSelf] {
      if (auto self = weakSelf.lock()) self->acceptLoop();
    }).detach();
  } catch (const std::system_error&) {
    isRunning_.store(false);
    socketFD_.store(-1);
    ::close(fd);
    return false;
  }
  return true;
}

void TinyHTTPServer::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  isRunning_.store(false);
  int fd = socketFD_.load();
  if (fd < 0) return;
  // Shutting a listening socket down wakes an accept() blocked on it (which then fails), so the
  // loop lets go of acceptMutex_ and sees isRunning_ false.
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> accepting(acceptMutex_);
  socketFD_.store(-1);
  ::close(fd);
}

void TinyHTTPServer::acceptLoop() {
  std::weak_ptr<TinyHTTPServer> weakSelf = weak_from_this();
  for (;;) {
    int client = -1;
    int acceptError = 0;
    {
      std::lock_guard<std::mutex> accepting(acceptMutex_);
      int fd = socketFD_.load();
      if (!isRunning_.load() || fd < 0) break;
      client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) acceptError = errno;
    }
    if (client < 0) {
      // Out of descriptors or memory: retrying at once would only spin.
      if (isPersistentAcceptError(acceptError)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    bool posted = workers_.post([weakSelf, client] {
      if (auto self = weakSelf.lock()) {
        self->handle(client);
      } else {
        ::close(client);
      }
    });
    if (!posted) ::close(client);
  }
}

void TinyHTTPServer::handle(int client) {
  setReceiveTimeout(client, kReceiveTimeoutSeconds);
  std::vector<char> buffer(kMaxRequestBytes, '\0');
  ssize_t received;
  do {
    received = ::recv(client, buffer.data(), buffer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    // An exception must not leave the worker thread (that would end the process); the
    // connection is then closed without an answer.
    try {
      std::string response = buildResponse(
          resourceDir_, std::string_view(buffer.data(), static_cast<size_t>(received)));
      sendAll(client, response, kSendWaitTimeoutMs);
    } catch (const std::exception&) {
    }
  }
  ::close(client);
}

std::string TinyHTTPServer::contentTypeFor(const std::string& path) {
  auto endsWith = [&path](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".js")) return "application/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".json")) return "application/json";
  if (endsWith(".png")) return "image/png";
  if (endsWith(".mp4")) return "video/mp4";
  if (endsWith(".ico") || endsWith(".icns")) return "application/octet-stream";
  return "text/html; charset=utf-8";
}

std::string TinyHTTPServer::buildResponse(const std::string& resourceDir,
                                          std::string_view request) {
  std::string_view untilNul = request.substr(0, std::min(request.find('\0'), request.size()));
  std::string text = sanitizeUtf8(std::string(untilNul));

  std::vector<std::string> tokens = spaceSeparatedTokens(requestLine(text));
  std::string path = tokens.size() < 2 ? "/brambix.html" : tokens[1];
  if (path == "/") path = "/brambix.html";
  if (auto decoded = decodedPath(path)) path = *decoded;

  std::string relative = (!path.empty() && path.front() == '/') ? path.substr(1) : path;
  std::string fullPath = resourceDir + "/" + relative;

  if (liesInside(fullPath, resourceDir) && entryExists(fullPath)) {
    return fileResponse(fullPath, contentTypeFor(path));
  }
  return responseHead("404 Not Found", "text/plain", 3) + "404";
}

}  // namespace zq
