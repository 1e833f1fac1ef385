// The user defaults: one JSON object in a file, read once, rewritten atomically (0600) after every
// change. Safe to use from any thread. Typed reads treat a value of another JSON type as missing.
#pragma once

#include "support/json.h"

#include <mutex>
#include <optional>
#include <string>

namespace zq {

class SettingsStore {
 public:
  explicit SettingsStore(std::string filePath);

  std::optional<Json> value(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<long long> integer(const std::string& key) const;  // whole numbers only

  void set(const std::string& key, Json value);
  void remove(const std::string& key);

  const std::string& filePath() const { return filePath_; }

 private:
  void loadLocked();
  void saveLocked();

  std::string filePath_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  Json values_ = Json::object();
};

}  // namespace zq
