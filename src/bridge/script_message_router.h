// Where every script message from the page arrives (on the main thread): the message's row in the
// action table gets the body as its rule prepares it ("nativeBridge" the body itself, every other
// name the legacy parameter dictionary). A listed name whose handler is not connected answers
// (name, false, "", "不支持: " + name), an unlisted one (name, false, "", "未知方法: " + name).
#pragma once

#include "support/json_fwd.h"
#include "support/logger.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

class ActionTable;
class PageReplies;

class ScriptMessageRouter {
 public:
  ScriptMessageRouter(const ActionTable& actions, PageReplies& replies, std::function<bool()> verbose, Logger log);

  // `body` is the message body as JSON (absent when it had no JSON form).
  void didReceive(const std::string& name, const std::optional<Json>& body);

 private:
  const ActionTable& actions_;
  PageReplies& replies_;
  std::function<bool()> verbose_;
  Logger log_;
};

}  // namespace zq
