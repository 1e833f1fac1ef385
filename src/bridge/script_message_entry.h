// Where every script message from the page arrives (on the main thread).
#pragma once

#include "support/json.h"

#include <optional>
#include <string>

namespace zq {

class AppDelegate;

class ScriptMessageEntry {
 public:
  explicit ScriptMessageEntry(AppDelegate& app);
  void didReceive(const std::string& name, const std::optional<Json>& body);

 private:
  AppDelegate& app_;
};

}  // namespace zq
