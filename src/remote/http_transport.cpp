/*
 * Turns the bytes of one connection into a PhoneRequest and writes one response back. readRequest
 * wraps the socket in a byte source with a fixed deadline, and readRequestFrom collects chunks
 * until the head and its announced body are there. Only then is the request line split and the
 * header map filled, from views into the one buffer, which must not change while they are in use.
 * PhoneResponder builds the whole answer as one string before it sends anything.
 */
#include "remote/http_transport.h"

#include "support/ascii_text.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/socket_io.h"
#include "support/utf8.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace zq {
namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(start, end - start);
}

// A length value: a decimal integer with an optional sign. Too large for 64 bits counts as not a
// number (length 0), as does anything but digits; a negative length makes the request invalid.
enum class LengthParse { NotANumber, Value, Negative };

// Writes `value` only when it answers Value, so callers set their own default first. " +12 " gives
// 12, "-0" gives 0 because only a nonzero result counts as negative, and "-" alone or "1 2" is not
// a number.
LengthParse parseLength(std::string_view raw, long long& value) {
  std::string_view text = trimSpacesAndTabs(raw);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return LengthParse::NotANumber;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return LengthParse::NotANumber;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With result
    // 922337203685477580, digit 7 still fits and gives LLONG_MAX, while digit 8 lowers the bound
    // to 922337203685477579 and is refused.
    if (result > (LLONG_MAX - digit) / 10) return LengthParse::NotANumber;
    result = result * 10 + digit;
  }
  if (negative && result != 0) return LengthParse::Negative;
  value = result;
  return LengthParse::Value;
}

// The result has at least one element, even for an empty head, so lines.front() is valid in
// readRequestFrom. The views point into `head` and live no longer than its buffer.
std::vector<std::string_view> splitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      return lines;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
}

// The length announced by the first line named content-length whose value is a decimal integer.
LengthParse announcedLength(std::string_view head, long long& length) {
  length = 0;
  if (!isValidUtf8(head)) return LengthParse::NotANumber;
  for (std::string_view line : splitLines(head)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (asciiLower(line.substr(0, colon)) != "content-length") continue;
    long long value = 0;
    LengthParse parsed = parseLength(line.substr(colon + 1), value);
    // A line whose value is no number does not end the search, so a later content-length line can
    // still supply the length.
    if (parsed == LengthParse::NotANumber) continue;
    if (parsed == LengthParse::Value) length = value;
    return parsed;
  }
  return LengthParse::NotANumber;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

// The deadline is fixed here, at construction, and shared by all receives, so a peer that sends
// one byte at a time gains no extra time.
SocketByteSource::SocketByteSource(int fd, double timeoutSeconds)
    : fd_(fd), deadline_(monotonicNow() + timeoutSeconds) {}

long SocketByteSource::receive(char* buffer, size_t capacity) {
  for (;;) {
    double left = deadline_ - monotonicNow();
    if (left <= 0) return -1;
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // Rounded up, because a remainder of 0.4 ms would otherwise become a wait of 0 and end the
    // read before the deadline.
    int ready = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
    // An interrupted wait starts over with the time left worked out again, so signals cannot
    // stretch the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// The end of the head is searched for in the whole buffer after each receive, so a blank line
// split between two chunks is still found. A close, error or timeout before the body is complete
// gives nullopt, even if the head has arrived.
std::optional<PhoneRequest> readRequestFrom(ByteSource& source) {
  std::string buffer;
  std::vector<char> chunk(kRequestReadSize);
  size_t headEnd = std::string::npos;
  for (int read = 0; read < kRequestReadCount; ++read) {
    long n = source.receive(chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    buffer.append(chunk.data(), static_cast<size_t>(std::min<long>(n, static_cast<long>(chunk.size()))));
    headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    long long length = 0;
    if (announcedLength(std::string_view(buffer).substr(0, headEnd), length) == LengthParse::Negative) {
      return std::nullopt;
    }
    // Both terms are at most 64 KiB + 8 KiB or a huge length; compare without overflowing.
    size_t bodyStart = headEnd + 4;
    // The buffer holds the blank line at this point, so the subtraction cannot wrap. A missing
    // length counts as 0 and ends the loop at once.
    if (static_cast<unsigned long long>(length) <= buffer.size() - bodyStart) break;
  }
  // The reads are used up without a blank line. If the head did arrive but the body is still
  // short, the request goes on and is returned with an empty body.
  if (headEnd == std::string::npos) return std::nullopt;

  std::string_view head = std::string_view(buffer).substr(0, headEnd);
  // An emptied head still yields one line, but that line has no pieces, so a head that is not
  // UTF-8 ends in nullopt below.
  if (!isValidUtf8(head)) head = {};
  std::vector<std::string_view> lines = splitLines(head);

  std::vector<std::string_view> pieces;
  std::string_view requestLine = lines.front();
  size_t pos = 0;
  // Runs of spaces produce no empty pieces. Two pieces are enough: a protocol version after the
  // path is neither required nor looked at.
  while (pos <= requestLine.size()) {
    size_t space = requestLine.find(' ', pos);
    if (space == std::string_view::npos) space = requestLine.size();
    if (space > pos) pieces.push_back(requestLine.substr(pos, space - pos));
    pos = space + 1;
  }
  if (pieces.size() < 2) return std::nullopt;

  PhoneRequest request;
  request.method = std::string(pieces[0]);
  request.path = std::string(pieces[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // Lines without a name or without anything after the colon carry no header. Folded
    // continuation lines are not joined: they are judged as lines of their own.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= line.size()) continue;
    // "X: " is stored with an empty value, because the space counts as something after the colon,
    // while "X:" was skipped above.
    request.headers[asciiLower(line.substr(0, colon))] = std::string(trimSpacesAndTabs(line.substr(colon + 1)));
  }

  long long length = 0;
  auto it = request.headers.find("content-length");
  if (it != request.headers.end()) {
    LengthParse parsed = parseLength(it->second, length);
    if (parsed == LengthParse::Negative) return std::nullopt;
    if (parsed == LengthParse::NotANumber) length = 0;
  }
  size_t bodyStart = headEnd + 4;
  // Checked again because the loop may have ended by its read count. Bytes beyond the announced
  // length are dropped.
  if (length > 0 && static_cast<unsigned long long>(length) <= buffer.size() - bodyStart) {
    request.body = buffer.substr(bodyStart, static_cast<size_t>(length));
  }
  return request;
}

std::optional<PhoneRequest> readRequest(int fd, double timeoutSeconds) {
  SocketByteSource source(fd, timeoutSeconds);
  return readRequestFrom(source);
}

std::string responseBytes(int status, const std::string& contentType, const std::string& body,
                          const std::string& extraHeaders) {
  std::string out;
  // Room for the head is an estimate; a longer head only makes the string grow.
  out.reserve(160 + body.size());
  out += "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "Cache-Control: no-store\r\n";
  // Each extra header must bring its own line end, since the line end added next has to form the
  // blank line that closes the head.
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

void PhoneResponder::respond(int status, const std::string& contentType, const std::string& body,
                             const std::string& extraHeaders) const {
  sendAll(fd_, responseBytes(status, contentType, body, extraHeaders), sendTimeoutMs_);
}

void PhoneResponder::respondJSON(const Json& object, int status) const {
  std::string body = toCompactJson(object).value_or("{}");
  respond(status, "application/json; charset=utf-8", body);
}

void PhoneResponder::respondRawJSON(const std::string& jsonText) const {
  respond(200, "application/json; charset=utf-8", jsonText);
}

}  // namespace zq
