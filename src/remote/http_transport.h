// The phone server's HTTP layer: exactly one request read from a connection, exactly one complete
// response written to it. No keep-alive; the caller closes the connection afterwards.
#pragma once

#include "support/json_fwd.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace zq {

struct PhoneRequest {
  std::string method;                          // as sent, case kept
  std::string path;                            // the raw request target, query included, not decoded
  std::map<std::string, std::string> headers;  // lower-cased names; later lines win
  std::string body;                            // exactly the announced length, or empty
};

// Where request bytes come from. receive() answers the number of bytes stored (> 0), 0 when the
// peer has closed, or < 0 on an error or an expired wait.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long receive(char* buffer, size_t capacity) = 0;
};

// Reads from a socket; the whole request must arrive within `timeoutSeconds` of the first call.
class SocketByteSource : public ByteSource {
 public:
  SocketByteSource(int fd, double timeoutSeconds);
  long receive(char* buffer, size_t capacity) override;

 private:
  int fd_;
  double deadline_;  // monotonic seconds
};

constexpr int kRequestReadCount = 8;
constexpr size_t kRequestReadSize = 8192;

// At most kRequestReadCount receives of at most kRequestReadSize bytes. nullopt means there is no
// request: the caller answers nothing and closes the connection.
std::optional<PhoneRequest> readRequestFrom(ByteSource& source);
std::optional<PhoneRequest> readRequest(int fd, double timeoutSeconds = 10.0);

// Writes the one response of a connection. The whole response must be taken within one deadline,
// counted from the start of the write: a phone that reads slowly (a byte at a time) holds the
// connection no longer than one that reads nothing. The outcome is not reported; the connection is
// closed afterwards either way.
class PhoneResponder {
 public:
  PhoneResponder(int fd, int sendTimeoutMs) : fd_(fd), sendTimeoutMs_(sendTimeoutMs) {}

  // `extraHeaders` is inserted verbatim before the blank line.
  void respond(int status, const std::string& contentType, const std::string& body,
               const std::string& extraHeaders = "") const;
  // Compact JSON with the JSON content type; "{}" when the value cannot be serialised.
  void respondJSON(const Json& object, int status = 200) const;
  // An already serialised JSON text, status 200.
  void respondRawJSON(const std::string& jsonText) const;

 private:
  int fd_;
  int sendTimeoutMs_;
};

// The response bytes respond() writes (exposed for tests).
std::string responseBytes(int status, const std::string& contentType, const std::string& body,
                          const std::string& extraHeaders = "");

}  // namespace zq
