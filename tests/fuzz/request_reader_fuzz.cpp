// Fuzzes the phone server's request reader: the input is split into receives of fuzzer-chosen
// sizes, and the result must respect the reader's limits whatever the bytes are.
#include "remote/http_transport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class FuzzSource : public zq::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long receive(char* buffer, size_t capacity) override {
    if (capacity != zq::kRequestReadSize) std::abort();
    if (++reads_ > zq::kRequestReadCount) std::abort();  // never more than the read budget
    if (size_ < 2) return size_ == 1 && data_[0] == 0xFF ? -1 : 0;
    // Two bytes choose the size of this receive (at least 1, at most the capacity).
    size_t want = (static_cast<size_t>(data_[0]) << 8 | data_[1]) % capacity + 1;
    data_ += 2;
    size_ -= 2;
    size_t n = want < size_ ? want : size_;
    if (n == 0) return 0;
    std::memcpy(buffer, data_, n);
    data_ += n;
    size_ -= n;
    total_ += n;
    return static_cast<long>(n);
  }
  size_t total() const { return total_; }

 private:
  const uint8_t* data_;
  size_t size_;
  int reads_ = 0;
  size_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSource source(data, size);
  auto request = zq::readRequestFrom(source);
  if (!request) return 0;
  if (source.total() > zq::kRequestReadCount * zq::kRequestReadSize) std::abort();
  if (request->method.empty() || request->path.empty()) std::abort();
  if (request->method.find(' ') != std::string::npos || request->path.find(' ') != std::string::npos) std::abort();
  if (request->body.size() > source.total()) std::abort();
  for (const auto& [name, value] : request->headers) {
    if (name.empty() || value.find("\r\n") != std::string::npos) std::abort();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();  // names are lower-cased
    }
  }
  // A body is only ever exactly the announced length.
  if (!request->body.empty()) {
    auto it = request->headers.find("content-length");
    if (it == request->headers.end()) std::abort();
    if (std::strtoull(it->second.c_str() + (it->second[0] == '+'), nullptr, 10) != request->body.size()) std::abort();
  }
  return 0;
}
