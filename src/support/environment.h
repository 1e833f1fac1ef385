// The host's environment table: the variables the host reads, the ones "getEnvVars" reports and the
// ones every child receives. It starts as a copy of the process environment and is changed only
// here, under one lock. The C library's own environment block is never changed after start-up:
// GLib, WebKit and libnotify threads read it with getenv() without our lock, and setenv() may move
// the block under them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class ProcessEnvironment {
 public:
  static ProcessEnvironment& shared();

  std::optional<std::string> get(const std::string& name) const;
  // False when the name is empty or holds "=", or a NUL is in either (nothing changes then).
  bool set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  std::map<std::string, std::string> all() const;
  // "NAME=value" strings for a child, with `overrides` replacing or adding entries.
  std::vector<std::string> snapshot(const std::map<std::string, std::string>& overrides = {}) const;

 private:
  ProcessEnvironment();

  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
};

}  // namespace zq
