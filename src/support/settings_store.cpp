#include "support/settings_store.h"

#include "support/atomic_file.h"
#include "support/user_dirs.h"

namespace zq {

SettingsStore::SettingsStore(std::string filePath) : filePath_(std::move(filePath)) {}

void SettingsStore::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto slash = filePath_.rfind('/');
  if (slash != std::string::npos && slash > 0) removeAbandonedTemporaryFiles(filePath_.substr(0, slash));
  std::string text;
  if (!readWholeFile(filePath_, text)) return;
  // Stored values came from the page through parseJson, so they nest at most kMaxJsonDepth
  // levels below the few levels the store itself adds; a tighter limit would read a valid file
  // as empty and the next save would lose every setting.
  auto parsed = parseJson(text, 2 * kMaxJsonDepth);
  if (parsed && parsed->is_object()) values_ = std::move(*parsed);
}

void SettingsStore::saveLocked() {
  auto slash = filePath_.rfind('/');
  if (slash != std::string::npos && slash > 0) makeFolders(filePath_.substr(0, slash));
  if (auto text = toCompactJson(values_)) writeFileAtomically(filePath_, *text, 0600);
}

std::optional<Json> SettingsStore::value(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const_cast<SettingsStore*>(this)->loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> SettingsStore::string(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> SettingsStore::boolean(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<long long> SettingsStore::integer(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

void SettingsStore::set(const std::string& key, Json value) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadLocked();
  values_[key] = std::move(value);
  saveLocked();
}

void SettingsStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadLocked();
  values_.erase(key);
  saveLocked();
}

}  // namespace zq
