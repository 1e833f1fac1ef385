// The process environment, read and changed only under one lock. Children get an explicit copy
// taken under that lock, so a spawn never sees an environment half-way through a change.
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
  // False when the name is empty or holds "=" (nothing changes then).
  bool set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  std::map<std::string, std::string> all() const;
  // "NAME=value" strings for a child, with `overrides` replacing or adding entries.
  std::vector<std::string> snapshot(const std::map<std::string, std::string>& overrides = {}) const;

 private:
  mutable std::mutex mutex_;
};

}  // namespace zq
