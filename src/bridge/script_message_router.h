// Routes each script message from the page: the carrier "nativeBridge" to the namespaced
// dispatcher, every other name to the legacy actions. Main thread.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

class LegacyActions;
class NamespacedDispatcher;
class ReplyChannels;

class ScriptMessageRouter {
 public:
  ScriptMessageRouter(LegacyActions& legacy, NamespacedDispatcher& dispatcher, ReplyChannels& replies,
                      std::function<bool()> verbose, std::function<void(const std::string&)> log);

  // `body` is the message body as JSON (absent when it had no JSON form).
  void didReceive(const std::string& name, const std::optional<Json>& body);

  // A fresh UUID in upper-case 8-4-4-4-12 form.
  static std::string newUUID();

 private:
  void nativeBridge(const std::optional<Json>& body);

  LegacyActions& legacy_;
  NamespacedDispatcher& dispatcher_;
  ReplyChannels& replies_;
  std::function<bool()> verbose_;
  std::function<void(const std::string&)> log_;
};

}  // namespace zq
