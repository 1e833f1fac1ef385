#include "pageserver/tiny_http_server.h"
#include "loopback_sockets.h"
#include "pageserver/port_owner.h"
#include "support/socket_io.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zq {
namespace {

using testing::connectTo;
using testing::openDescriptorCount;
using testing::TempDir;
using testing::waitFor;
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

struct Received {
  std::string bytes;
  int error = 0;  // 0 when the peer ended the stream in order, else the errno of the last receive
};

Received receiveToEnd(int fd) {
  Received out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = errno;
    if (n <= 0) break;
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string readToEnd(int fd) { return receiveToEnd(fd).bytes; }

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
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
         "\r\nPragma: no-cache\r\nExpires: 0\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJs = "application/javascript; charset=utf-8";
const std::string kHome = "<!doctype html><title>home</title>";
const std::string kAppJs = "console.log('app');";
const std::string kSpacedJs = "console.log('spaced');";
const std::string kPercentCss = "body{}";

// How many of the fetches of /app.js, `each` by each of `clients` threads at once, got it whole.
int fetchAppJsConcurrently(uint16_t port, int clients, int each) {
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        if (fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body == kAppJs) ++correct;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return correct.load();
}

// Like a load generator: one thread keeps `inFlight` connections open at all times, each asking
// for `path` once and closed as soon as its whole answer of `bodyLength` bytes is in, until
// `total` requests are made. Connecting does not block, so a connection that waits for the
// server's backlog holds up no other. Returns how many got their whole answer.
int fetchWithConnectionsInFlight(uint16_t port, const std::string& path, size_t bodyLength, int inFlight, int total) {
  struct Slot {
    int fd = -1;
    bool connected = false;
    std::string received;
  };
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Slot> slots(static_cast<size_t>(inFlight));
  std::vector<struct pollfd> polled(slots.size());
  int started = 0;
  int finished = 0;
  int complete = 0;
  auto finish = [&](Slot& slot, bool whole) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot = Slot();
    ++finished;
    if (whole) ++complete;
  };
  auto open = [&](Slot& slot) {
    if (started == total) return;
    ++started;
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (slot.fd < 0 || (::connect(slot.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
                        errno != EINPROGRESS)) {
      finish(slot, false);
    }
  };
  auto whole = [&](const std::string& bytes) {
    size_t end = bytes.find("\r\n\r\n");
    return end != std::string::npos && bytes.size() - end - 4 == bodyLength;
  };
  for (Slot& slot : slots) open(slot);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finished < total && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < slots.size(); ++i) {
      polled[i] = {slots[i].fd, static_cast<short>(slots[i].connected ? POLLIN : POLLOUT), 0};
    }
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (slot.fd < 0 || polled[i].revents == 0) continue;
      if (!slot.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // The request fits the empty socket buffer whole.
        slot.connected = error == 0 && ::send(slot.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                           static_cast<ssize_t>(request.size());
        if (!slot.connected) {
          finish(slot, false);
          open(slot);
        }
        continue;
      }
      char buffer[16384];
      ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
      if (n > 0) slot.received.append(buffer, static_cast<size_t>(n));
      bool done = whole(slot.received);
      if (!done && n > 0) continue;
      if (!done && n < 0 && errno == EAGAIN) continue;
      finish(slot, done);
      open(slot);
    }
  }
  for (Slot& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
  return complete;
}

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
    if (!server) return;
    server->stop();
    // Every connection of the test is closed by now, so the acceptors end and let go of the
    // server before the folder they serve is removed.
    std::weak_ptr<TinyHTTPServer> weak = server;
    server.reset();
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 15.0)) << "acceptors still running after stop()";
  }

  // Replaces the server by one with these limits.
  void restartWith(const TinyHTTPServerLimits& limits) {
    server->stop();
    server = TinyHTTPServer::create(resourceDir, limits);
    port = startOnSomePort(*server);
    ASSERT_NE(port, 0) << "no free port in 20000-32000";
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
  for (const auto& [path, type] : cases) EXPECT_EQ(TinyHTTPServer::contentTypeFor(path), type) << path;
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

TEST_F(TinyHTTPServerTest, BodiesSentFromTheFileOrInlineArriveWhole) {
  const size_t sizes[] = {0, 1, StaticFolder::kInlineBodyLimit, StaticFolder::kInlineBodyLimit + 1,
                          3 * 1024 * 1024 + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes = writeBigFile("body.js", size);
    Answer answer = fetch(port, "GET /body.js HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.head, expectedHead("200 OK", kJs, size));
    EXPECT_TRUE(answer.body == bytes) << "body of " << answer.body.size() << " bytes differs";
  }
}

// One acceptor serves every connection it holds without waiting on any of them: the stalled peers
// are held until every other request has been answered, and none of them can time out before.
TEST_F(TinyHTTPServerTest, OneAcceptorGoesOnServingWhilePeersStallOrReadSlowly) {
  TinyHTTPServerLimits limits;
  limits.acceptors = 1;
  limits.receiveTimeoutSeconds = 600;
  limits.sendTimeoutMs = 600000;
  restartWith(limits);
  std::string huge = writeBigFile("huge.mp4", 24 * 1024 * 1024);

  int silent = connectTo(port);
  int halfLine = connectTo(port);
  int stalledReader = connectTo(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfLine, 0);
  ASSERT_GE(stalledReader, 0);
  ASSERT_TRUE(sendAll(halfLine, std::string("GE")));
  ASSERT_TRUE(sendAll(stalledReader, std::string("GET /huge.mp4 HTTP/1.1\r\n\r\n")));
  // The answer has begun: the one acceptor has written until the socket took no more, as the file
  // is larger than every socket buffer, before it can take another connection.
  char first[1];
  ASSERT_EQ(::recv(stalledReader, first, 1, MSG_PEEK), 1);

  // Each fetch gives up after connectTo's receive time-out: only a hang reaches it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body, kAppJs);

  // The stalled answer resumes where it stopped once its reader reads.
  std::string raw = readToEnd(stalledReader);
  size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(raw.substr(0, end + 4), expectedHead("200 OK", "video/mp4", huge.size()));
  EXPECT_TRUE(raw.compare(end + 4, std::string::npos, huge) == 0) << "body of " << raw.size() - end - 4 << " bytes";
  for (int fd : {silent, halfLine, stalledReader}) ::close(fd);
}

TEST_F(TinyHTTPServerTest, AcceptorsAreBoundedAndEndAfterStopOnceTheirAnswersAreDone) {
  TinyHTTPServerLimits limits;
  limits.acceptors = 3;
  restartWith(limits);
  EXPECT_TRUE(waitFor([&] { return server->acceptorCount() == 3; })) << server->acceptorCount();
  auto defaultServer = TinyHTTPServer::create(resourceDir);
  ASSERT_NE(startOnSomePort(*defaultServer), 0u);
  EXPECT_TRUE(waitFor([&] { return defaultServer->acceptorCount() > 0; }));
  EXPECT_LE(defaultServer->acceptorCount(), TinyHTTPServer::kMaxAcceptors);
  defaultServer->stop();

  // An answer under way when the server stops is still written out whole.
  std::string big = writeBigFile("big.js", 8 * 1024 * 1024);
  int reader = connectTo(port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(sendAll(reader, std::string("GET /big.js HTTP/1.1\r\n\r\n")));
  char first[1];
  ASSERT_EQ(::recv(reader, first, 1, MSG_PEEK), 1);
  server->stop();
  EXPECT_EQ(connectTo(port), -1);
  std::string raw = readToEnd(reader);
  ::close(reader);
  size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(raw.compare(end + 4, std::string::npos, big) == 0) << "body of " << raw.size() - end - 4 << " bytes";
  EXPECT_TRUE(waitFor([&] { return server->acceptorCount() == 0 && defaultServer->acceptorCount() == 0; }))
      << server->acceptorCount() << " and " << defaultServer->acceptorCount() << " acceptors still running";
}

// The containment shortcut for paths without "." or ".." gives what the full lexical check gives,
// however the folder itself is spelt.
TEST(StaticFolderContainment, EverySpellingOfTheFolderServesTheSameFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "res/sub");
  writeFile(dir / "res/app.js", kAppJs);
  writeFile(dir / "secret.txt", "secret");
  const std::string base = dir.path();
  const std::string spellings[] = {
      base + "/res",       base + "/res/", base + "//res", base + "/./res", base + "/res/sub/../../res",
      base + "/res/sub/.."};
  const std::pair<const char*, const char*> requests[] = {
      {"GET /app.js HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET //app.js HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET /sub/../app.js HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET /../res/app.js HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET /../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /sub/../../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /.../app.js HTTP/1.1\r\n\r\n", "404 Not Found"},
  };
  for (const std::string& folder : spellings) {
    StaticFolder served(folder);
    for (const auto& [request, status] : requests) {
      SCOPED_TRACE(folder + " " + request);
      StaticAnswer answer = served.answer(request);
      EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), std::string("HTTP/1.1 ") + status);
    }
  }
}

// ".." is resolved in the text, where containment is checked, and never by the file system after
// a link: a link to a folder elsewhere would otherwise lead one level above its target.
TEST(StaticFolderContainment, DotDotAfterALinkToAFolderElsewhereStaysInsideTheFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "res/sub");
  std::filesystem::create_directories(dir / "outside/deep");
  writeFile(dir / "res/app.js", kAppJs);
  writeFile(dir / "outside/deep/linked.txt", "linked");
  writeFile(dir / "outside/secret.txt", "secret");
  std::filesystem::create_symlink(dir / "outside/deep", dir / "res/out");
  StaticFolder served(dir / "res");
  const std::pair<const char*, const char*> requests[] = {
      {"GET /out/../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /out/%2e%2e/secret.txt HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /out/./../secret.txt HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /out/../app.js HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET /out/linked.txt HTTP/1.1\r\n\r\n", "200 OK"},
      {"GET /sub/../out/linked.txt HTTP/1.1\r\n\r\n", "200 OK"},
  };
  for (const auto& [request, status] : requests) {
    SCOPED_TRACE(request);
    StaticAnswer answer = served.answer(request);
    EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), std::string("HTTP/1.1 ") + status);
    EXPECT_EQ(answer.bytes.find("secret"), std::string::npos);
  }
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

TEST_F(TinyHTTPServerTest, RequestBytesLeftUnreadDoNotCutTheAnswerShort) {
  TinyHTTPServerLimits limits;
  limits.drainTimeoutMs = 600000;  // the late body always arrives while the server still drains
  restartWith(limits);
  std::string page = writeBigFile("page.html", 200241);
  struct Case {
    const char* name;
    std::string head;
    std::string lateBody;  // sent 50 ms after the head, while the answer is being written
  };
  const Case cases[] = {
      {"20 KB cookie header",
       "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:8898\r\nCookie: session=" + std::string(20 * 1024, 'c') + "\r\n\r\n",
       ""},
      {"body after the head", "POST /page.html HTTP/1.1\r\nHost: 127.0.0.1:8898\r\nContent-Length: 4096\r\n\r\n",
       std::string(4096, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.head));
    if (!c.lateBody.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(sendAll(fd, c.lateBody));
    }
    Received received = receiveToEnd(fd);
    ::close(fd);
    EXPECT_EQ(received.error, 0) << "connection ended by: " << std::strerror(received.error);
    size_t end = received.bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(received.bytes.substr(0, end + 4), expectedHead("200 OK", kHtml, page.size()));
    std::string body = received.bytes.substr(end + 4);
    EXPECT_TRUE(body == page) << "body of " << body.size() << " bytes, file of " << page.size();
  }
}

TEST_F(TinyHTTPServerTest, PeerThatKeepsSendingAfterTheAnswerIsLetGoInBoundedTime) {
  TinyHTTPServerLimits limits;
  limits.drainTimeoutMs = 300;
  restartWith(limits);
  auto start = std::chrono::steady_clock::now();  // before the answer, so before the drain starts
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, std::string("GET /app.js HTTP/1.1\r\n\r\n")));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  EXPECT_EQ(n, 0) << "the answer ends with the end of the stream";
  EXPECT_EQ(answer, expectedHead("200 OK", kJs, kAppJs.size()) + kAppJs);

  // Trickled input keeps a drain busy for ever unless its time is bounded overall. The trickle
  // goes on until the server has let go; the time-out of the wait only guards against a hang.
  bool released = waitFor(
      [&] {
        sendAll(fd, std::string("x"));
        return server->connectionsInService() == 0;
      },
      30.0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  EXPECT_TRUE(released);
  EXPECT_GE(seconds, limits.drainTimeoutMs / 1000.0) << "let go before the drain time";
}

// A peer that closes after its answer frees its connection at once, not when the drain time ends,
// also when nothing else happens on the server afterwards.
TEST_F(TinyHTTPServerTest, PeersThatCloseAfterTheAnswerAreReleasedLongBeforeTheDrainTime) {
  TinyHTTPServerLimits limits;
  limits.drainTimeoutMs = 600000;  // far beyond the wait below, which only guards against a hang
  limits.acceptors = 2;
  restartWith(limits);
  EXPECT_EQ(fetchAppJsConcurrently(port, 4, 5), 20);
  EXPECT_TRUE(waitFor([&] { return server->connectionsInService() == 0; }, 60.0))
      << server->connectionsInService() << " connections still in service";
}

// Silent peers can never keep a request out: at the cap the oldest connection that has sent
// nothing makes room for each newer one, over every acceptor, and only for one that was accepted.
TEST_F(TinyHTTPServerTest, AtTheCapTheOldestSilentConnectionsMakeRoom) {
  constexpr size_t kCap = 4;
  constexpr size_t kExtra = 3;
  TinyHTTPServerLimits limits;
  limits.maxConnections = kCap;
  limits.acceptors = 2;
  limits.receiveTimeoutSeconds = 600;  // only a newer connection ends a silent one here
  restartWith(limits);

  const size_t threadsBefore = threadCount();
  std::vector<int> silent;
  for (size_t i = 0; i < kCap + kExtra; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    // Each of those under the cap is known silent before the next arrives, so their age is their
    // order; the rest arrive together at the cap.
    if (i < kCap) {
      ASSERT_TRUE(waitFor([&] { return server->silentConnections() == i + 1; }, 20.0));
    }
  }
  auto closedByServer = [&](int fd) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    return ::poll(&p, 1, 0) > 0;  // end of stream or reset: nothing is ever sent to them
  };
  auto closedCount = [&] { return static_cast<size_t>(std::count_if(silent.begin(), silent.end(), closedByServer)); };
  // Every extra one accepted and known silent, and every connection ended for them closed.
  EXPECT_TRUE(waitFor(
      [&] {
        return closedCount() >= kExtra && server->silentConnections() == kCap && server->connectionsInService() == kCap;
      },
      20.0))
      << closedCount() << " of " << silent.size() << " silent connections closed, " << server->connectionsInService()
      << " in service";
  for (size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(closedByServer(silent[i]), i < kExtra) << "connection " << i;
  // Silent peers hold no thread of their own.
  EXPECT_LE(threadCount(), threadsBefore);

  // A request at the cap is answered while every silent peer still holds its connection open and
  // none of them can time out: in the place of the oldest one.
  EXPECT_EQ(fetch(port, "GET /app.js HTTP/1.1\r\n\r\n").body, kAppJs);
  EXPECT_TRUE(waitFor([&] { return closedByServer(silent[kExtra]); }, 20.0));
  EXPECT_EQ(closedCount(), kExtra + 1);
  // The answered connection goes once its peer has closed: the silent ones left are all there is.
  EXPECT_TRUE(waitFor([&] { return server->connectionsInService() == kCap - 1; }, 20.0))
      << server->connectionsInService() << " connections in service";
  EXPECT_LE(threadCount(), threadsBefore);
  for (int fd : silent) ::close(fd);
}

// However many acceptors are woken for the same connection, it ends exactly one silent connection,
// and only once it has been accepted. The cap is held by two generations of silent peers, every
// one old enough to be ended; a burst ends exactly the older generation, round after round.
TEST_F(TinyHTTPServerTest, AtTheCapEachAcceptedConnectionEndsExactlyOneSilentOne) {
  constexpr size_t kBurst = 4;
  constexpr size_t kCap = 2 * kBurst;
  constexpr int kRounds = 100;
  TinyHTTPServerLimits limits;
  limits.maxConnections = kCap;
  limits.silentAgeToEvictMs = 0;
  limits.receiveTimeoutSeconds = 600;  // no connection of the test ends on its own
  limits.acceptors = kBurst;
  restartWith(limits);

  auto closedByServer = [](int fd) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    return ::poll(&p, 1, 0) > 0;  // end of stream or reset: nothing is ever sent to them
  };
  auto endedOf = [&](const std::vector<int>& fds) {
    return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), closedByServer));
  };
  auto connectGeneration = [&] {
    std::vector<int> generation;
    for (size_t i = 0; i < kBurst; ++i) generation.push_back(connectTo(port));
    return generation;
  };
  // Each generation is known silent before the next arrives, so it is the older one.
  std::vector<int> oldest = connectGeneration();
  ASSERT_TRUE(waitFor([&] { return server->silentConnections() == kBurst; }, 20.0));
  std::vector<int> older = connectGeneration();
  ASSERT_TRUE(waitFor([&] { return server->silentConnections() == kCap; }, 20.0));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> burst = connectGeneration();
    // Every one of the burst accepted (one ended for each), known silent, and every ended one closed.
    bool settled = waitFor(
        [&] {
          return endedOf(oldest) + endedOf(older) + endedOf(burst) >= kBurst &&
                 server->connectionsInService() == kCap && server->silentConnections() == kCap;
        },
        20.0);
    EXPECT_TRUE(settled) << server->connectionsInService() << " connections in service, " << server->silentConnections()
                         << " silent";
    ASSERT_EQ(endedOf(oldest), kBurst) << "of the oldest generation";
    ASSERT_EQ(endedOf(older) + endedOf(burst), 0u) << "of the younger ones";
    for (int fd : oldest) ::close(fd);
    oldest = older;
    older = burst;
  }
  for (int fd : oldest) ::close(fd);
  for (int fd : older) ::close(fd);
}

// Connections that find every place taken wait in the listen backlog. A flood of them, far more
// than a small backlog holds, never keeps the next connection (the page's own load) from
// completing its handshake, and that one is served once places free.
TEST_F(TinyHTTPServerTest, AFloodWaitingInTheBacklogDoesNotKeepTheNextConnectionOut) {
  constexpr int kFlood = 200;
  constexpr int kHangGuardMs = 20000;
  TinyHTTPServerLimits limits;
  limits.maxConnections = 1;
  limits.acceptors = 1;
  limits.silentAgeToEvictMs = 600000;  // the one place stays taken until the test frees it
  limits.receiveTimeoutSeconds = 600;
  restartWith(limits);
  int holder = connectTo(port);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(waitFor([&] { return server->silentConnections() == 1; }, 20.0));

  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto startConnecting = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // How many of them complete their handshake; one the backlog has no room for stays pending.
  auto connectedCount = [&](const std::vector<int>& fds) {
    std::vector<struct pollfd> pending;
    pending.reserve(fds.size());
    for (int fd : fds) pending.push_back({fd, POLLOUT, 0});
    int count = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->revents == 0) {
          ++it;
          continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ++count;
        it = pending.erase(it);
      }
    }
    return count;
  };
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = startConnecting();
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  int page = startConnecting();
  ASSERT_GE(page, 0);
  EXPECT_EQ(connectedCount({page}), 1) << "the page's connection is kept out";
  EXPECT_EQ(connectedCount(flood), kFlood);

  // The flood and the holder go; the page's request is answered from the backlog.
  for (int fd : flood) ::close(fd);
  ::close(holder);
  ::fcntl(page, F_SETFL, ::fcntl(page, F_GETFL) & ~O_NONBLOCK);
  setReceiveTimeout(page, kHangGuardMs / 1000.0);
  ASSERT_TRUE(sendAll(page, std::string("GET /app.js HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(readToEnd(page), expectedHead("200 OK", kJs, kAppJs.size()) + kAppJs);
  ::close(page);
}

// Answered connections hold no place under the cap, so they have a bound of their own: past it
// the oldest goes, its answer already whole at the peer.
TEST_F(TinyHTTPServerTest, AnsweredConnectionsWaitingForTheirPeerAreBounded) {
  constexpr size_t kDraining = 2;
  TinyHTTPServerLimits limits;
  limits.maxDrainingConnections = kDraining;
  limits.drainTimeoutMs = 60000;
  limits.acceptors = 1;
  restartWith(limits);
  std::vector<int> peers;
  for (size_t i = 0; i < kDraining + 1; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string("GET /app.js HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(readToEnd(fd), expectedHead("200 OK", kJs, kAppJs.size()) + kAppJs);
    peers.push_back(fd);  // kept open: the server waits for the peer's close
  }
  EXPECT_TRUE(waitFor([&] { return server->connectionsInService() == kDraining; }))
      << server->connectionsInService() << " connections in service";
  for (int fd : peers) ::close(fd);
}

// Connections whose peer has closed free their place before the cap is checked: clients that keep
// fewer connections open than the cap are never turned away, however fast they come and go.
TEST_F(TinyHTTPServerTest, ClientsBelowTheCapAreNeverRefused) {
  constexpr int kCap = 64;
  constexpr int kClients = kCap - 1;
  constexpr int kRequests = 20000;
  TinyHTTPServerLimits limits;
  limits.maxConnections = kCap;
  restartWith(limits);
  EXPECT_EQ(fetchWithConnectionsInFlight(port, "/app.js", kAppJs.size(), kClients, kRequests), kRequests);
}

TEST_F(TinyHTTPServerTest, ServesConcurrentClients) { EXPECT_EQ(fetchAppJsConcurrently(port, 8, 10), 80); }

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
