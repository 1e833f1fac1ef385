/*
 * Locates the bundle folder from the running executable and answers questions about its layout and
 * its Info.json. The constructor resolves the path and reads the file once; later lookups use that
 * copy, so edits on disk are not noticed.
 */
#include "app/bundle.h"

#include "support/atomic_file.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// Applied twice to "/opt/z/bin/app" it gives "/opt/z/bin", then "/opt/z".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return buffer;
  return path;
}

std::string ownBundlePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = '\0';
  // <bundle>/bin/<executable>
  return parentOf(parentOf(buffer));
}

}  // namespace

Bundle Bundle::ofRunningExecutable() { return Bundle(ownBundlePath()); }

Bundle::Bundle(std::string bundlePath) : path_(resolved(bundlePath)) {
  std::string text;
  if (readWholeFile(path_ + "/Info.json", text)) {
    // A missing, malformed or non-object file leaves info_ an empty object, and the lookups then
    // return their defaults.
    auto parsed = parseJson(text);
    if (parsed && parsed->is_object()) info_ = std::move(*parsed);
  }
}

std::string Bundle::resourcePath() const {
  struct stat st {};
  std::string resources = path_ + "/Resources";
  if (::stat(resources.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return resources;
  return "";
}

std::string Bundle::executablePath() const { return path_ + "/bin/" + kExecutableName; }

std::optional<std::string> Bundle::infoString(const char* key) const { return jsonString(info_, key); }

bool Bundle::hasInfoKey(const char* key) const { return info_.contains(key); }

std::string Bundle::identifier() const {
  auto id = infoString("CFBundleIdentifier");
  return id && !id->empty() ? *id : "com.zoqen.ai";
}

std::string Bundle::shortVersion() const { return infoString("CFBundleShortVersionString").value_or(""); }

}  // namespace zq
