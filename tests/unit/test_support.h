// Shared fixtures for unit tests: temporary folders and files, environment variables set for one
// test, a web view that records what it is asked to evaluate, running the GLib main context until a
// condition holds, and waiting for one without running any loop.
#pragma once

#include "platform/glib_event_loop.h"
#include "platform/web_view.h"
#include "support/background_workers.h"
#include "support/environment.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zq::testing {

// A new folder inside `parent`, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string templ = parent + "/zqtest.XXXXXX";
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One temporary folder for the whole process (for fuzz targets, which run many inputs in one),
// removed at exit.
inline const TempDir& scratchDir() {
  static TempDir folder;
  return folder;
}

// Sets an environment variable for one test and puts the old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    old_ = ProcessEnvironment::shared().get(name_);
    ProcessEnvironment::shared().set(name_, value);
  }
  ~ScopedEnv() {
    if (old_) ProcessEnvironment::shared().set(name_, *old_);
    else ProcessEnvironment::shared().unset(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file whose creation lets held shell commands go on: waitLine() is a shell loop that waits for
// it. Created at the latest when this ends, so no held command outlives the test.
class ReleaseFile {
 public:
  explicit ReleaseFile(std::string path) : path_(std::move(path)) {}
  ~ReleaseFile() { release(); }
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;
  std::string waitLine() const { return "while [ ! -e '" + path_ + "' ]; do sleep 0.05; done"; }
  void release() const { writeFile(path_, ""); }

 private:
  std::string path_;
};

// Whether anything is at `path`; a link counts, whatever it points at.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits of `path` (links not followed), -1 when nothing is there.
inline int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// How many descriptors this process has open.
inline size_t openDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Records every evaluated script; answers each evaluation with `nextResult`.
class RecordingWebView : public WebView {
 public:
  void evaluateScript(const std::string& script, ScriptCompletion done) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      scripts.push_back(script);
    }
    if (done) done(nextResult);
  }
  void callAsyncFunction(const std::string& body, ScriptCompletion done) override {
    evaluateScript(body, std::move(done));
  }
  void loadURL(const std::string& url) override { loads.push_back(url); }
  void loadHTML(const std::string& html) override { loads.push_back("html:" + html); }
  void loadFile(const std::string& path, const std::string&) override { loads.push_back("file://" + path); }
  std::string currentURL() const override { return loads.empty() ? "" : loads.back(); }

  std::vector<std::string> takeScripts() {
    std::lock_guard<std::mutex> guard(mutex);
    auto out = std::move(scripts);
    scripts.clear();
    return out;
  }
  size_t scriptCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return scripts.size();
  }

  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> loads;
  ScriptResult nextResult;
};

// The JSON object of a namespaced reply script, "window.__nativeBridgeCallback({...})"; nullopt
// for any other script.
inline std::optional<Json> parseNamespacedReply(const std::string& script) {
  static const std::string prefix = "window.__nativeBridgeCallback(";
  if (script.rfind(prefix, 0) != 0 || script.size() < prefix.size() + 1 || script.back() != ')') {
    return std::nullopt;
  }
  return parseJson(script.substr(prefix.size(), script.size() - prefix.size() - 1));
}

// Spins the default GLib context until `done()` or the timeout; true when done.
template <typename Predicate>
bool spinUntil(Predicate done, double timeoutSeconds = 5.0) {
  return GlibEventLoop::runUntil(done, timeoutSeconds);
}

// Checks `done()` every few milliseconds, running no loop, until it holds or `seconds` have passed;
// true when it holds.
template <typename Predicate>
bool waitFor(Predicate done, double seconds = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A worker pool whose only thread is kept busy until release() (or until the object goes), so the
// pool refuses whatever is posted to it meanwhile.
class OneBusyWorker {
 public:
  OneBusyWorker() {
    busy_ = pool.post([held = release_.get_future().share()] { held.wait(); });
  }
  ~OneBusyWorker() { release(); }
  OneBusyWorker(const OneBusyWorker&) = delete;
  OneBusyWorker& operator=(const OneBusyWorker&) = delete;

  bool busy() const { return busy_; }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  BackgroundWorkers pool{std::chrono::seconds(10), 1};

 private:
  std::promise<void> release_;
  bool released_ = false;
  bool busy_ = false;
};

}  // namespace zq::testing
