#include "support/environment.h"

#include <cstring>

extern char** environ;

namespace zq {

ProcessEnvironment& ProcessEnvironment::shared() {
  // Never destroyed: a worker may still be starting a child while the process exits.
  static ProcessEnvironment* env = new ProcessEnvironment;
  return *env;
}

ProcessEnvironment::ProcessEnvironment() {
  // Copied at the first use, early in start-up; nothing changes the process environment, so
  // reading it here is safe whichever threads already run.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq || eq == *entry) continue;
    // The first of duplicate names wins, as getenv() finds it.
    variables_.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
  }
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

bool ProcessEnvironment::set(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string("=\0", 2)) != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  variables_[name] = value;
  return true;
}

void ProcessEnvironment::unset(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  variables_.erase(name);
}

std::map<std::string, std::string> ProcessEnvironment::all() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return variables_;
}

std::vector<std::string> ProcessEnvironment::snapshot(const std::map<std::string, std::string>& overrides) const {
  auto entries = all();
  for (const auto& [name, value] : overrides) entries[name] = value;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [name, value] : entries) out.push_back(name + "=" + value);
  return out;
}

}  // namespace zq
