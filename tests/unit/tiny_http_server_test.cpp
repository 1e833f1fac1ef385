#include "pageserver/port_owner.h"
#include "pageserver/tiny_http_server.h"
#include "support/socket_io.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zq {
namespace {

using testing::TempDir;
using testing::writeFile;

// Ports are taken at random from a range no other part of the host uses, below the ephemeral
// ports of outgoing connections, and retried when busy.
uint16_t randomPort() {
  static std::mt19937 generator{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(generator));
}

uint16_t startOnSomePort(TinyHTTPServer& server) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t port = randomPort();
    if (server.start(port)) return port;
  }
  return 0;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  setReceiveTimeout(fd, 10);
  return fd;
}

std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

struct Answer {
  std::string head;  // status line and headers, up to and including the blank line
  std::string body;
};

Answer fetch(uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  sendAll(fd, request);
  std::string raw = readToEnd(fd);
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

std::string expectedHead(const std::string& status, const std::string& contentType, size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
         "\r\nPragma: no-cache\r\nExpires: 0\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}

size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

template <typename Predicate>
bool waitFor(Predicate done, double seconds = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJs = "application/javascript; charset=utf-8";
const std::string kHome = "<!doctype html><title>home</title>";
const std::string kAppJs = "console.log('app');";
const std::string kSpacedJs = "console.log('spaced');";
const std::string kPercentCss = "body{}";

// A resource folder "res" with a sibling folder and a file outside it that no request may reach.
class TinyHTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "res/sub");
    std::filesystem::create_directories(dir / "res2");
    writeFile(dir / "secret.txt", "secret");
    writeFile(dir / "res2/page.html", "sibling");
    writeFile(dir / "res/brambix.html", kHome);
    writeFile(dir / "res/app.js", kAppJs);
    writeFile(dir / "res/my app.js", kSpacedJs);
    writeFile(dir / "res/logo.PNG", "not really a png");
    writeFile(dir / "res/100%.css", kPercentCss);
    resourceDir = dir / "res";
    server = TinyHTTPServer::create(resourceDir);
    port = startOnSomePort(*server);
    ASSERT_NE(port, 0) << "no free port in 20000-32000";
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // Several megabytes, more than the loopback socket buffers hold, with a pattern that shows a
  // lost or repeated chunk.
  std::string writeBigFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 65536) & 0xFF);
    writeFile(dir / ("res/" + name), bytes);
    return bytes;
  }

  TempDir dir;
  std::string resourceDir;
  std::shared_ptr<TinyHTTPServer> server;
  uint16_t port = 0;
};

TEST_F(TinyHTTPServerTest, AnswersEachRequestWithTheExactHeadersAndBody) {
  static const char kNulRequest[] = "GET /app.js\0/brambix.html HTTP/1.1\r\n\r\n";
  struct Case {
    std::string request;
    const char* status;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200 OK", kHtml, kHome},
      {"GET\r\n\r\n", "200 OK", kHtml, kHome},
      {"\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n", "200 OK", kJs, kAppJs},
      {"GET  /app.js  HTTP/1.1\r\n\r\n", "200 OK", kJs, kAppJs},
      {"GET /my%20app.js HTTP/1.1\r\n\r\n", "200 OK", kJs, kSpacedJs},
      {"GET /logo.PNG HTTP/1.1\r\n\r\n", "200 OK", kHtml, "not really a png"},
      {"GET /sub/../app.js HTTP/1.1\r\n\r\n", "200 OK", kJs, kAppJs},
      {"POST /app.js HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "200 OK", kJs, kAppJs},
      {"HEAD /app.js HTTP/1.1\r\n\r\n", "200 OK", kJs, kAppJs},
      {"GET /sub HTTP/1.1\r\n\r\n", "200 OK", kHtml, ""},
      // An invalid escape leaves the path undecoded.
      {"GET /100%.css HTTP/1.1\r\n\r\n", "200 OK", "text/css; charset=utf-8", kPercentCss},
      // The request ends at the first NUL byte.
      {std::string(kNulRequest, sizeof kNulRequest - 1), "200 OK", kJs, kAppJs},
      {"GET /app.js?v=2 HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /missing.js HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /%2E%2E%2Fsecret.txt HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /sub/../../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /../res2/page.html HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
      {"GET /%00app.js HTTP/1.1\r\n\r\n", "404 Not Found", "text/plain", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Answer answer = fetch(port, c.request);
    EXPECT_EQ(answer.head, expectedHead(c.status, c.contentType, c.body.size()));
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(TinyHTTPServerContentType, FirstMatchingSuffixDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "application/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.json", "application/json"},
      {"/a.png", "image/png"},
      {"/a.mp4", "video/mp4"},
      {"/a.ico", "application/octet-stream"},
      {"/a.icns", "application/octet-stream"},
      {"/a.JS", "text/html; charset=utf-8"},
      {"/a.jsx", "text/html; charset=utf-8"},
      {"/a.svg", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(TinyHTTPServer::contentTypeFor(path), type) << path;
}

TEST_F(TinyHTTPServerTest, RequestOfExactly8192BytesIsAnsweredFromItsFirstLine) {
  std::string request = "GET /app.js HTTP/1.1\r\nX-Padding: ";
  request += std::string(8192 - request.size() - 4, 'p');
  request += "\r\n\r\n";
  ASSERT_EQ(request.size(), 8192u);
  Answer answer = fetch(port, request);
  EXPECT_EQ(answer.head, expectedHead("200 OK", kJs, kAppJs.size()));
  EXPECT_EQ(answer.body, kAppJs);
}

TEST_F(TinyHTTPServerTest, LargeFileArrivesWhole) {
  std::string bytes = writeBigFile("big.js", 6 * 1024 * 1024 + 13);
  Answer answer = fetch(port, "GET /big.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.head, expectedHead("200 OK", kJs, bytes.size()));
  EXPECT_TRUE(answer.body == bytes) << "body of " << answer.body.size() << " bytes differs";
}

TEST_F(TinyHTTPServerTest, VanishingPeersNeitherCrashNorLeakAndServingGoesOn) {
  writeBigFile("huge.mp4", 24 * 1024 * 1024);
  size_t descriptorsBefore = openDescriptorCount();

  // Peers that close without sending, before the answer, and while it is being written.
  for (int i = 0; i < 3; ++i) {
    int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    ::close(silent);

    int impatient = connectTo(port);
    ASSERT_GE(impatient, 0);
    ASSERT_TRUE(sendAll(impatient, std::string("GET /huge.mp4 HTTP/1.1\r\n\r\n")));
    ::close(impatient);

    int reader = connectTo(port);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sendAll(reader, std::string("GET /huge.mp4 HTTP/1.1\r\n\r\n")));
    char some[4096];
    ASSERT_GT(::recv(reader, some, sizeof some, 0), 0);
    ::close(reader);
  }

  // Every connection the server accepted is closed again.
  EXPECT_TRUE(waitFor([&] { return openDescriptorCount() == descriptorsBefore; }))
      << openDescriptorCount() << " descriptors open, " << descriptorsBefore << " before";
  Answer answer = fetch(port, "GET /app.js HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.body, kAppJs);
}

TEST_F(TinyHTTPServerTest, ServesConcurrentClients) {
  std::atomic<int> correct{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body == kAppJs) ++correct;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(correct.load(), 80);
}

TEST_F(TinyHTTPServerTest, SecondServerOnABusyPortFailsAndHoldsNoSocket) {
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(server->port(), port);
  size_t descriptorsBefore = openDescriptorCount();

  auto second = TinyHTTPServer::create(resourceDir);
  EXPECT_FALSE(second->start(port));
  EXPECT_FALSE(second->isRunning());
  EXPECT_EQ(second->socketFD(), -1);
  EXPECT_EQ(second->port(), 0);
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  // Starting a running server again is refused and leaves it serving.
  EXPECT_FALSE(server->start(port));
  EXPECT_EQ(fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body, kAppJs);
}

TEST_F(TinyHTTPServerTest, StopEndsTheLoopAndClosesThePort) {
  // An answer proves the accept loop runs; from then on it keeps the server alive without any
  // other owner.
  EXPECT_EQ(fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body, kAppJs);
  std::weak_ptr<TinyHTTPServer> weak = server;
  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto running = weak.lock();
  ASSERT_TRUE(running);
  EXPECT_EQ(fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body, kAppJs);

  running->stop();
  running->stop();  // idempotent
  EXPECT_FALSE(running->isRunning());
  EXPECT_EQ(running->socketFD(), -1);
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_FALSE(listeningSocketInode(port).has_value());

  running.reset();
  // Only the accept loop could still hold the server: it lets go once the loop has ended.
  EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST(TinyHTTPServerOwnership, RefusesToStartWithoutSharedOwnership) {
  TempDir dir;
  TinyHTTPServer unowned(dir.path());
  EXPECT_FALSE(unowned.start(randomPort()));
  EXPECT_EQ(unowned.socketFD(), -1);
}

}  // namespace
}  // namespace zq
