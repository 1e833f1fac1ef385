// Runs the page server on 127.0.0.1:<port> for a folder until SIGINT or SIGTERM, for benchmarks.
// An optional third argument sets the number of acceptor threads (default: the server's own choice).
#include "pageserver/tiny_http_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT FOLDER [ACCEPTORS]\n", argv[0]);
    return 2;
  }
  long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }

  zq::TinyHTTPServerLimits limits;
  if (argc == 4) {
    long acceptors = std::strtol(argv[3], nullptr, 10);
    if (acceptors <= 0 || acceptors > 256) {
      std::fprintf(stderr, "bad acceptor count: %s\n", argv[3]);
      return 2;
    }
    limits.acceptors = static_cast<unsigned>(acceptors);
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = zq::TinyHTTPServer::create(argv[2], limits);
  if (!server->start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  std::printf("serving %s on http://127.0.0.1:%ld/\n", argv[2], port);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  server->stop();
  return 0;
}
