#include "pageserver/static_answer.h"

#include "support/file_ops.h"
#include "support/url_decode.h"
#include "support/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zq {
namespace {

// nullopt for a '%' without two hex digits after it, for a result that is not UTF-8, and for an
// escaped NUL (which would silently cut the file name short at the system call).
std::optional<std::string> decodedPath(std::string_view text) {
  auto out = percentDecode(text, EscapedNul::Refuse);
  if (!out || !isValidUtf8(*out)) return std::nullopt;
  return out;
}

// The first non-empty piece of the text split at CR LF pairs.
std::string_view requestLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 2;
  }
  return {};
}

// The second of the non-empty pieces between spaces; nullopt when the line has fewer than two.
std::optional<std::string_view> secondToken(std::string_view line) {
  int seen = 0;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start && ++seen == 2) return line.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> normalComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path).lexically_normal()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Lexical containment: "." and ".." resolved, compared component by component so that a sibling
// folder sharing the prefix ("res2" next to "res") is outside.
bool liesInsideLexically(const std::string& fullPath, const std::string& folder) {
  if (folder.empty()) return false;
  std::vector<std::string> base = normalComponents(folder);
  std::vector<std::string> full = normalComponents(fullPath);
  if (full.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return false;
  }
  // A relative folder ("res") must not be escaped by a path that climbs above its start.
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (full[i] == "..") return false;
  }
  return true;
}

bool hasDotComponent(std::string_view path) {
  for (std::string_view part : fileops::pathSegments(path)) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

std::string responseHead(std::string_view status, std::string_view contentType, size_t length, size_t reserveBody = 0) {
  std::string head;
  head.reserve(256 + reserveBody);
  head += "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += contentType;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  head +=
      "\r\nConnection: close"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
      "\r\nPragma: no-cache"
      "\r\nExpires: 0"
      "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  return head;
}

constexpr std::string_view kOK = "200 OK";

StaticAnswer headOnly(std::string_view status, std::string_view contentType, size_t length) {
  StaticAnswer answer;
  answer.bytes = responseHead(status, contentType, length);
  return answer;
}

StaticAnswer notFound() {
  StaticAnswer answer = headOnly("404 Not Found", "text/plain", 3);
  answer.bytes += "404";
  return answer;
}

// The body read in right after the head. Reading asks for more than the size fstat gave, so a
// short read shows the end of the file at once; a file that changed size meanwhile gets its head
// rewritten with the length actually read.
StaticAnswer inlineAnswer(int fd, std::string_view contentType, size_t expected) {
  StaticAnswer answer;
  std::string& out = answer.bytes;
  out = responseHead(kOK, contentType, expected, expected + 1);
  const size_t headLength = out.size();
  size_t filled = headLength;
  out.resize(headLength + expected + 1);
  bool failed = false;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + 4096);  // the file grew
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    filled += static_cast<size_t>(n);
    if (filled < out.size()) break;  // a short read of a regular file: its end
  }
  if (failed) return headOnly(kOK, contentType, 0);
  out.resize(filled);
  if (filled - headLength != expected) {
    out.replace(0, headLength, responseHead(kOK, contentType, filled - headLength));
  }
  return answer;
}

// "200 OK" with the whole content of a regular file, or with an empty body for a folder, any other
// kind of entry or a read error; "404" when nothing exists at the path.
StaticAnswer fileAnswer(const std::string& path, std::string_view contentType) {
  // O_NONBLOCK so that a FIFO cannot stall the connection in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return notFound();
    return headOnly(kOK, contentType, 0);  // there, but not readable
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return headOnly(kOK, contentType, 0);
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size <= StaticFolder::kInlineBodyLimit) {
    StaticAnswer answer;
    try {
      answer = inlineAnswer(fd, contentType, size);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return answer;
  }
  StaticAnswer answer = headOnly(kOK, contentType, size);
  answer.file = fd;
  answer.fileLength = size;
  return answer;
}

}  // namespace

StaticAnswer::StaticAnswer(StaticAnswer&& other) noexcept
    : bytes(std::move(other.bytes)), file(std::exchange(other.file, -1)), fileLength(other.fileLength) {}

StaticAnswer& StaticAnswer::operator=(StaticAnswer&& other) noexcept {
  if (this != &other) {
    if (file >= 0) ::close(file);
    bytes = std::move(other.bytes);
    file = std::exchange(other.file, -1);
    fileLength = other.fileLength;
  }
  return *this;
}

StaticAnswer::~StaticAnswer() {
  if (file >= 0) ::close(file);
}

StaticFolder::StaticFolder(std::string folder) : folder_(std::move(folder)) {
  // The shortcut holds when appending plain names to the folder only appends components.
  if (!folder_.empty()) {
    std::vector<std::string> expected = normalComponents(folder_);
    expected.insert(expected.end(), {"a", "b"});
    plainPathsInside_ =
        normalComponents(folder_ + "/a//b/") == expected && liesInsideLexically(folder_ + "/a/b", folder_);
  }
}

bool StaticFolder::liesInside(std::string_view relative, const std::string& fullPath) const {
  if (plainPathsInside_ && !hasDotComponent(relative)) return true;
  return liesInsideLexically(fullPath, folder_);
}

const char* StaticFolder::contentTypeFor(std::string_view path) {
  if (path.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".mp4")) return "video/mp4";
  if (path.ends_with(".ico") || path.ends_with(".icns")) return "application/octet-stream";
  return "text/html; charset=utf-8";
}

StaticAnswer StaticFolder::answer(std::string_view request) const {
  std::string_view untilNul = request.substr(0, std::min(request.find('\0'), request.size()));
  // Invalid UTF-8 is replaced in the request line alone: the replacement never touches the ASCII
  // bytes (CR, LF, space) that delimit it, so the line is the same as in the whole text.
  std::string line = sanitizeUtf8(requestLine(untilNul));
  std::optional<std::string_view> target = secondToken(line);

  std::string path = target ? std::string(*target) : "/brambix.html";
  if (path == "/") path = "/brambix.html";
  if (auto decoded = decodedPath(path)) path = std::move(*decoded);

  std::string_view relative = path;
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string fullPath;
  fullPath.reserve(folder_.size() + 1 + relative.size());
  fullPath += folder_;
  fullPath += '/';
  fullPath += relative;

  if (!liesInside(relative, fullPath)) return notFound();
  // The path opened is the one checked: the file system would take ".." after a link to a folder
  // elsewhere from the link's target, outside this folder.
  if (hasDotComponent(relative)) fullPath = std::filesystem::path(fullPath).lexically_normal().string();
  return fileAnswer(fullPath, contentTypeFor(path));
}

}  // namespace zq
