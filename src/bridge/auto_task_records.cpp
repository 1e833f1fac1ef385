/*
 * Keeps task records as one JSON array in the settings store. Each change reads the array through
 * records(), edits that copy and stores it back whole, so nothing is cached between calls.
 */
#include "bridge/auto_task_records.h"

#include "support/settings_store.h"

namespace zq {

AutoTaskRecords::AutoTaskRecords(SettingsStore& settings) : settings_(settings) {}

Json AutoTaskRecords::records() const {
  auto stored = settings_.value(kKey);
  if (!stored || !stored->is_array()) return Json::array();
  // One entry that is not an object makes the whole array read as empty, so the callers can treat
  // every record as an object.
  for (const auto& record : *stored) {
    if (!record.is_object()) return Json::array();
  }
  return *stored;
}

bool AutoTaskRecords::matches(const Json& record, const Json& params) {
  return jsonString(record, "id") == jsonString(params, "taskId");
}

void AutoTaskRecords::create(const Json& params) {
  Json record = Json::object();
  record["id"] = params.is_object() && params.contains("taskId") ? params["taskId"] : Json("");
  Json name("");
  if (auto config = jsonObject(params, "config"); config && config->contains("name")) name = (*config)["name"];
  record["name"] = std::move(name);
  record["enabled"] = true;
  record["interval"] = 60;
  record["lastRun"] = 0;
  Json all = records();
  all.push_back(std::move(record));
  settings_.set(kKey, std::move(all));
}

void AutoTaskRecords::toggle(const Json& params) {
  Json all = records();
  for (auto& record : all) {
    if (!matches(record, params)) continue;
    // A record without the flag counts as enabled, so its first toggle stores false.
    bool enabled = jsonBool(record, "enabled").value_or(true);
    record["enabled"] = !enabled;
    settings_.set(kKey, std::move(all));
    return;
  }
}

void AutoTaskRecords::remove(const Json& params) {
  Json all = records();
  Json kept = Json::array();
  for (auto& record : all) {
    if (!matches(record, params)) kept.push_back(std::move(record));
  }
  settings_.set(kKey, std::move(kept));
}

}  // namespace zq
