#include "remote/http_transport.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace zq {
namespace {

// Hands out the given chunks one per receive, then reports a close (or an error).
class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks, long atEnd = 0) : chunks_(std::move(chunks)), atEnd_(atEnd) {}
  long receive(char* buffer, size_t capacity) override {
    ++reads;
    capacities.push_back(capacity);
    if (next_ >= chunks_.size()) return atEnd_;
    std::string chunk = chunks_[next_++];
    EXPECT_LE(chunk.size(), capacity) << "test chunk larger than one receive";
    std::memcpy(buffer, chunk.data(), chunk.size());
    return static_cast<long>(chunk.size());
  }
  int reads = 0;
  std::vector<size_t> capacities;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  long atEnd_;
};

// Never runs dry: every receive fills the whole buffer with `fill`.
class EndlessSource : public ByteSource {
 public:
  explicit EndlessSource(char fill) : fill_(fill) {}
  long receive(char* buffer, size_t capacity) override {
    ++reads;
    capacities.push_back(capacity);
    std::memset(buffer, fill_, capacity);
    return static_cast<long>(capacity);
  }
  int reads = 0;
  std::vector<size_t> capacities;

 private:
  char fill_;
};

std::vector<std::string> oneBytePieces(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

struct ReadCase {
  const char* name;
  std::vector<std::string> chunks;
  bool expectRequest;
  std::string method;
  std::string path;
  std::string body;
  int expectedReads;  // 0: do not check
};

TEST(RemoteTransportTest, RequestTable) {
  const std::vector<ReadCase> cases = {
      {"bare request line without version or headers", {"GET /health\r\n\r\n"}, true, "GET", "/health", "", 1},
      {"method kept as sent; extra pieces ignored", {"get  /x  HTTP/1.1 extra\r\n\r\n"}, true, "get", "/x", "", 1},
      {"only a method", {"GET\r\n\r\n"}, false, "", "", "", 1},
      {"empty request line", {"\r\n\r\n"}, false, "", "", "", 1},
      {"body split over reads",
       {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
       true,
       "POST",
       "/a",
       "abcde",
       2},
      {"length 5, 3 bytes, then the peer closes", {"POST /a\r\nContent-Length: 5\r\n\r\nabc"}, false, "", "", "", 2},
      {"length not a number completes at the blank line",
       {"POST /a\r\nContent-Length: five\r\n\r\n"},
       true,
       "POST",
       "/a",
       "",
       1},
      {"length with a plus sign", {"POST /a\r\nContent-Length: +3\r\n\r\nxyz"}, true, "POST", "/a", "xyz", 1},
      {"negative length drops the request", {"POST /a\r\nContent-Length: -3\r\n\r\nxyz"}, false, "", "", "", 1},
      {"length beyond 64 bits counts as no length",
       {"POST /a\r\nContent-Length: 99999999999999999999\r\n\r\nxyz"},
       true,
       "POST",
       "/a",
       "",
       1},
      {"huge length never completes",
       {"POST /a\r\nContent-Length: 9223372036854775807\r\n\r\nxyz"},
       false,
       "",
       "",
       "",
       2},
      {"space before the colon is not a length",
       {"POST /a\r\nContent-Length : 3\r\n\r\nxyz"},
       true,
       "POST",
       "/a",
       "",
       1},
      {"first numeric length line decides when to stop",
       {"POST /a\r\ncontent-length: x\r\nCONTENT-LENGTH: 2\r\n\r\nhi"},
       true,
       "POST",
       "/a",
       "hi",
       1},
      {"bytes beyond the length are ignored (pipelining)",
       {"POST /one\r\nContent-Length: 2\r\n\r\nokGET /two HTTP/1.1\r\n\r\n"},
       true,
       "POST",
       "/one",
       "ok",
       1},
      {"head not UTF-8", {"GET /\xff\xfe\r\n\r\n"}, false, "", "", "", 1},
      {"head split byte by byte within 8 reads", oneBytePieces("GET /b\r\n\r"), false, "", "", "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSource source(c.chunks);
    auto request = readRequestFrom(source);
    ASSERT_EQ(request.has_value(), c.expectRequest);
    if (c.expectedReads) {
      EXPECT_EQ(source.reads, c.expectedReads);
    }
    if (!request) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->body, c.body);
  }
}

TEST(RemoteTransportTest, HeaderLinesFoldingAndDuplicates) {
  ChunkSource source(
      {"GET /h HTTP/1.1\r\n"
       "X-Token: first\r\n"
       "x-token: \t second \t\r\n"
       "X-Folded: one\r\n"
       "   continued line\r\n"
       " X-Indented: v\r\n"
       "NoColonHere\r\n"
       ":starts-with-colon\r\n"
       "Empty:\r\n"
       "Host: 10.0.0.5:43128\r\n"
       "\r\n"});
  auto request = readRequestFrom(source);
  ASSERT_TRUE(request);
  const auto& h = request->headers;
  EXPECT_EQ(h.at("x-token"), "second");
  // Obsolete folding is not joined: the continuation has no colon and is dropped.
  EXPECT_EQ(h.at("x-folded"), "one");
  EXPECT_EQ(h.at(" x-indented"), "v");
  EXPECT_EQ(h.at("host"), "10.0.0.5:43128");
  EXPECT_EQ(h.count("empty"), 0u);
  EXPECT_EQ(h.count(""), 0u);
  EXPECT_EQ(h.size(), 4u);
}

TEST(RemoteTransportTest, EightReadsOfAtMost8192Bytes) {
  EndlessSource noBlankLine('a');  // a 70,000-byte head would need nine reads
  EXPECT_FALSE(readRequestFrom(noBlankLine));
  EXPECT_EQ(noBlankLine.reads, 8);
  for (size_t capacity : noBlankLine.capacities) EXPECT_EQ(capacity, 8192u);

  // Length 5 announced, 3 body bytes, and the 8 reads used up: the request with an empty body.
  std::vector<std::string> chunks = {
      "GET /slow\r\n", "X: ", "a", "b", "c", "d", "\r\n", "Content-Length: 5\r\n\r\nabc"};
  ChunkSource source(chunks);
  auto request = readRequestFrom(source);
  ASSERT_TRUE(request);
  EXPECT_EQ(source.reads, 8);
  EXPECT_EQ(request->path, "/slow");
  EXPECT_EQ(request->body, "");
}

TEST(RemoteTransportTest, ReceiveErrorEndsWithoutRequest) {
  ChunkSource source({"GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n"}, -1);
  EXPECT_FALSE(readRequestFrom(source));
}

class RemoteSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

TEST_F(RemoteSocketTest, SilentPeerIsTimedOut) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(readRequest(fds[0], 0.2));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(waited, 10.0);  // only a guard: a silent peer must not hold the read for ever
}

// Bytes still in the sending socket of a UNIX socket pair, not yet read by the peer.
int unreadBySocketPeer(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

TEST_F(RemoteSocketTest, TimeOutCoversTheWholeRequestNotEachReceive) {
  // A peer that sends a byte only once the last one was read, and never sooner than 100 ms after
  // the last, keeps every single receive short. Eight bytes take the read to its last receive. No
  // more than five are sent before the read's deadline (0.35 s) and a receive begun before it may
  // still take one more, so a read that ends at its deadline sees the peer send seven at most; a
  // read that gave each receive a time-out of its own would take all eight.
  const std::string dribbled = "GET /x H";
  ASSERT_EQ(dribbled.size(), static_cast<size_t>(kRequestReadCount));
  std::atomic<bool> done{false};
  std::atomic<size_t> sent{0};
  std::thread dribble([fd = fds[1], &done, &sent, &dribbled] {
    for (char c : dribbled) {
      if (done || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!done && unreadBySocketPeer(fd) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(readRequest(fds[0], 0.35));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t sentByThen = sent;
  done = true;
  dribble.join();
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(sentByThen, dribbled.size()) << "the read went on past its deadline while the peer kept sending";
}

TEST_F(RemoteSocketTest, HalfCloseBeforeTheBodyIsCompleteGivesNoRequest) {
  std::string partial = "POST /api/pair HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc";
  ASSERT_EQ(::send(fds[1], partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_FALSE(readRequest(fds[0], 5.0));
}

TEST_F(RemoteSocketTest, ResponsesCarryTheirFraming) {
  PhoneResponder reply(fds[0], 5000);
  reply.respond(503, "text/plain", "busy");
  reply.respondJSON(Json::object());
  reply.respondJSON(Json{{"n", std::nan("")}}, 500);  // cannot be serialised
  reply.respondRawJSON("{\"a\":1}");
  ::shutdown(fds[0], SHUT_WR);
  std::string all = readAll(fds[1]);
  EXPECT_EQ(all,
            "HTTP/1.1 503 Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\nbusy"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{}"
            "HTTP/1.1 500 Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{}"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 7\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n{\"a\":1}");
  EXPECT_NE(responseBytes(401, "a", "").find("401 Unauthorized"), std::string::npos);
  EXPECT_NE(responseBytes(404, "a", "").find("404 Not Found"), std::string::npos);
}

}  // namespace
}  // namespace zq
