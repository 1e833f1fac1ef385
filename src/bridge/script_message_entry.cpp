#include "bridge/script_message_entry.h"

#include "app/app_delegate.h"

namespace zq {

ScriptMessageEntry::ScriptMessageEntry(AppDelegate& app) : app_(app) {}

void ScriptMessageEntry::didReceive(const std::string& name, const std::optional<Json>& body) {
  if (name != "nativeBridge" || !body) return;
  auto id = jsonString(*body, "id");
  auto action = jsonString(*body, "action");
  if (!id || !action) return;
  app_.replies().nativeBridgeCallback(*id, std::nullopt, "不支持: " + *action);
}

}  // namespace zq
