// The page's auto-task records, kept as an array of objects under the user default "sched". Only
// the page reads them back; no timer is made from them.
#pragma once

#include "support/json_fwd.h"

namespace zq {

class SettingsStore;

class AutoTaskRecords {
 public:
  static constexpr const char* kKey = "sched";

  explicit AutoTaskRecords(SettingsStore& settings);

  // Appends {"id": taskId (any value; "" when absent), "name": config.name (any value; "" when
  // config is not an object or has none), "enabled": true, "interval": 60, "lastRun": 0}.
  void create(const Json& params);
  // Flips "enabled" (missing or not a Boolean counts as true) of the first matching record;
  // stores nothing when none matches.
  void toggle(const Json& params);
  // Removes every matching record and stores the array (also when nothing was removed).
  void remove(const Json& params);

  // The stored array; empty unless it is an array of objects.
  Json records() const;

  // A record matches when its "id" as text equals the request's "taskId" as text; a value that is
  // not a text is no id, and no id matches no id.
  static bool matches(const Json& record, const Json& params);

 private:
  SettingsStore& settings_;
};

}  // namespace zq
