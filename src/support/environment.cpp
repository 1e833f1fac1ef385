#include "support/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zq {

ProcessEnvironment& ProcessEnvironment::shared() {
  static ProcessEnvironment env;
  return env;
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool ProcessEnvironment::set(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void ProcessEnvironment::unset(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  ::unsetenv(name.c_str());
}

std::map<std::string, std::string> ProcessEnvironment::all() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    out.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
  }
  return out;
}

std::vector<std::string> ProcessEnvironment::snapshot(
    const std::map<std::string, std::string>& overrides) const {
  auto entries = all();
  for (const auto& [name, value] : overrides) entries[name] = value;
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [name, value] : entries) out.push_back(name + "=" + value);
  return out;
}

}  // namespace zq
