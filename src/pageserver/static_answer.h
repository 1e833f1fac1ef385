// What the page server answers to one request for a file of its folder: the head (status line and
// headers) and the body. A small body is read in right after the head; a larger one stays in the
// open file, to be sent from there by the kernel without passing through this process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zq {

struct StaticAnswer {
  std::string bytes;  // the head, followed by the whole body when the body is held inline
  int file = -1;      // otherwise the open file, whose first `fileLength` bytes are the body
  size_t fileLength = 0;

  StaticAnswer() = default;
  StaticAnswer(StaticAnswer&& other) noexcept;
  StaticAnswer& operator=(StaticAnswer&& other) noexcept;
  StaticAnswer(const StaticAnswer&) = delete;
  StaticAnswer& operator=(const StaticAnswer&) = delete;
  ~StaticAnswer();  // closes the file
};

class StaticFolder {
 public:
  // Bodies up to this size are read in after the head: one read is cheaper than a sendfile then.
  static constexpr size_t kInlineBodyLimit = 16 * 1024;

  explicit StaticFolder(std::string folder);

  // The answer to the request bytes received on one connection. Every file is opened anew.
  StaticAnswer answer(std::string_view request) const;
  // The Content-Type for a decoded request path (case-sensitive suffix match).
  static const char* contentTypeFor(std::string_view path);
  const std::string& folder() const { return folder_; }

 private:
  bool liesInside(std::string_view relative, const std::string& fullPath) const;

  std::string folder_;
  // Whether a path holding no "." or ".." component always lies inside the folder, decided once
  // (it does for every ordinary folder), so most requests skip the full lexical check.
  bool plainPathsInside_ = false;
};

}  // namespace zq
