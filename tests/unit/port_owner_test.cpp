#include "pageserver/port_owner.h"
#include "support/spawn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace {

// A socket of this process listening on an ephemeral port of the given IPv4 address.
struct Listener {
  explicit Listener(const char* address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in bound {};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t length = sizeof bound;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&bound), length) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
      close();
      return;
    }
    port = ntohs(bound.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  uint16_t port = 0;
};

TEST(PortOwner, FindsTheLoopbackListenerAndOnlyItsHolder) {
  Listener listener("127.0.0.1");
  ASSERT_NE(listener.port, 0);
  std::optional<unsigned long> inode = listeningSocketInode(listener.port);
  ASSERT_TRUE(inode.has_value());
  EXPECT_TRUE(processHoldsSocketInode(::getpid(), *inode));
  EXPECT_FALSE(processHoldsSocketInode(1, *inode));
  EXPECT_FALSE(processHoldsSocketInode(::getpid(), *inode + 1000000));

  // A child closes every descriptor above 2, so it does not hold the socket.
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.args = {"sleep", "30"};
  request.stdinFd = request.stdoutFd = request.stderrFd = -2;
  SpawnResult child = spawnProcess(request);
  ASSERT_TRUE(child.ok()) << child.errorText();
  EXPECT_FALSE(processHoldsSocketInode(child.pid, *inode));
  ::kill(child.pid, SIGKILL);
  waitForChild(child.pid);

  uint16_t port = listener.port;
  listener.close();
  EXPECT_FALSE(listeningSocketInode(port).has_value());
}

TEST(PortOwner, WildcardListenerCountsButAnotherLoopbackAddressDoesNot) {
  Listener wildcard("0.0.0.0");
  ASSERT_NE(wildcard.port, 0);
  auto inode = listeningSocketInode(wildcard.port);
  ASSERT_TRUE(inode.has_value());
  EXPECT_TRUE(processHoldsSocketInode(::getpid(), *inode));

  // A connection to 127.0.0.1 never reaches a listener bound to 127.0.0.2.
  Listener other("127.0.0.2");
  ASSERT_NE(other.port, 0);
  EXPECT_FALSE(listeningSocketInode(other.port).has_value());
}

TEST(PortOwner, ExactLoopbackListenerWinsOverAWildcardOnTheSamePort) {
  Listener exact("127.0.0.1");
  ASSERT_NE(exact.port, 0);
  // A wildcard IPv6 listener on the same port, found in /proc/net/tcp6.
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) GTEST_SKIP() << "no IPv6";
  int only6 = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
  struct sockaddr_in6 bound {};
  bound.sin6_family = AF_INET6;
  bound.sin6_addr = in6addr_any;
  bound.sin6_port = htons(exact.port);
  if (::bind(v6, reinterpret_cast<struct sockaddr*>(&bound), sizeof bound) != 0 || ::listen(v6, 1) != 0) {
    ::close(v6);
    GTEST_SKIP() << "cannot listen on [::]:" << exact.port;
  }
  auto chosen = listeningSocketInode(exact.port);
  ASSERT_TRUE(chosen.has_value());
  exact.close();
  auto wildcardOnly = listeningSocketInode(ntohs(bound.sin6_port));
  ASSERT_TRUE(wildcardOnly.has_value());
  EXPECT_NE(*chosen, *wildcardOnly);
  EXPECT_TRUE(processHoldsSocketInode(::getpid(), *wildcardOnly));
  ::close(v6);
  EXPECT_FALSE(listeningSocketInode(ntohs(bound.sin6_port)).has_value());
}

// The kernel's socket diagnostics and the /proc tables describe the same sockets alike: the
// listener a loopback connection reaches, and every socket on a port, listening or connected.
TEST(PortOwner, SocketDiagnosticsAndProcTablesAgree) {
  Listener exact("127.0.0.1"), wildcard("0.0.0.0"), other("127.0.0.2");
  ASSERT_NE(exact.port, 0);
  ASSERT_NE(wildcard.port, 0);
  ASSERT_NE(other.port, 0);
  // A connection to the exact listener: its port shows on both ends.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(exact.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0);
  int served = ::accept(exact.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);

  for (uint16_t port : {exact.port, wildcard.port, other.port}) {
    SCOPED_TRACE(port);
    auto fromKernel = listeningSocketInode(port, SocketTables::Diagnostics);
    EXPECT_EQ(fromKernel, listeningSocketInode(port, SocketTables::Proc));
    EXPECT_EQ(fromKernel.has_value(), port != other.port);
    auto all = tcpSocketInodesOnPort(port, SocketTables::Diagnostics);
    auto allFromProc = tcpSocketInodesOnPort(port, SocketTables::Proc);
    EXPECT_EQ(all, allFromProc);  // each once, in order
    EXPECT_EQ(all.size(), port == exact.port ? 3u : 1u) << "listener, client and served end";
  }
  ::close(client);
  ::close(served);
}

}  // namespace
}  // namespace zq
