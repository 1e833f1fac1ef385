#include "support/socket_io.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;
using testing::secondsSince;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
    int small = 4096;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    ::close(writer);
    ::close(reader);
  }
  int writer = -1;
  int reader = -1;
};

// A peer that keeps reading, one byte at a time, makes progress all along: the deadline still ends
// the write, while the peer is still reading and before it has everything, so such a peer holds the
// writer no longer than one that reads nothing.
TEST(SocketIoTest, OneDeadlineForTheWholeWrite) {
  SocketPair pair;
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  std::thread slowPeer([&] {
    char byte;
    while (!stop) {
      if (::recv(pair.reader, &byte, 1, MSG_DONTWAIT) == 1) ++received;
    }
  });
  EXPECT_EQ(::send(pair.writer, "!", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(testing::waitFor([&] { return received == 1; }, 30.0)) << "the peer never started reading";
  const std::string payload(32 << 20, 'x');
  auto started = std::chrono::steady_clock::now();
  bool complete = sendAll(pair.writer, payload, 500);
  double took = secondsSince(started);
  size_t readByThen = received - 1;
  stop = true;
  slowPeer.join();
  EXPECT_FALSE(complete);
  EXPECT_GT(readByThen, 0u);
  EXPECT_LT(readByThen, payload.size());
  EXPECT_GE(took, 0.45);
  // A guard of ten deadlines: a write that waits only for the peer to stall would go on far longer.
  EXPECT_LT(took, 5.0);
}

// A peer that has gone fails the write at once: it does not wait for the deadline.
TEST(SocketIoTest, AReadingPeerGetsEverythingAndAGonePeerFailsAtOnce) {
  SocketPair pair;
  const std::string payload(2 << 20, 'y');
  std::string got;
  std::thread peer([&] {
    char buffer[65536];
    while (got.size() < payload.size()) {
      ssize_t n = ::recv(pair.reader, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(sendAll(pair.writer, payload, 10000));
  peer.join();
  EXPECT_EQ(got, payload);

  ::shutdown(pair.reader, SHUT_RDWR);
  auto write = std::async(std::launch::async, [&] { return sendAll(pair.writer, payload, 600000); });
  bool returned = write.wait_for(30s) == std::future_status::ready;
  if (!returned) ::shutdown(pair.writer, SHUT_RDWR);
  EXPECT_TRUE(returned) << "the write waited for its deadline";
  EXPECT_FALSE(write.get());  // no SIGPIPE either
}

}  // namespace
}  // namespace zq
