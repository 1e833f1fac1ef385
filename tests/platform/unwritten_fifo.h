// A FIFO nobody writes to: whatever opens it for reading waits in open() for a writer. When it goes
// it opens the writing end once, so that a reader still waiting there gets a writer and then end of
// file rather than staying blocked past the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zq::testing {

class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::string path) : path_(std::move(path)), made_(::mkfifo(path_.c_str(), 0600) == 0) {}
  ~UnwrittenFifo() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const bool made_;
};

}  // namespace zq::testing
