/*
 * Receives a script message by name, finds its row in the action table and calls the handler with
 * the body in the form the row's rule asks for. Messages that cannot be delivered are answered
 * with a legacy failure reply.
 */
#include "bridge/script_message_router.h"

#include "bridge/legacy_actions.h"
#include "support/action_table.h"
#include "support/page_replies.h"
#include "support/text_escape.h"

namespace zq {

ScriptMessageRouter::ScriptMessageRouter(const ActionTable& actions, PageReplies& replies,
                                         std::function<bool()> verbose, Logger log)
    : actions_(actions), replies_(replies), verbose_(std::move(verbose)), log_(std::move(log)) {}

void ScriptMessageRouter::didReceive(const std::string& name, const std::optional<Json>& body) {
  if (verbose_ && verbose_() && log_) log_("[Bridge] " + escapeForLogLine(name));
  const ActionTable::Row* row = actions_.find(ActionTable::Kind::ScriptMessage, name);
  // A name absent from the table and a known name without a connected handler get different texts,
  // so the page can tell them apart.
  if (!row) {
    replies_.callbackToJS(name, false, "", "未知方法: " + name);
    return;
  }
  if (!row->handler) {
    replies_.callbackToJS(name, false, "", "不支持: " + name);
    return;
  }
  // These rows, such as "nativeBridge", need the body as sent; a missing body becomes a null
  // value.
  if (row->rule == ActionTable::Rule::Body) {
    static const Json kNoBody;
    const Json& whole = body ? *body : kNoBody;
    row->handler("", whole, whole);
    return;
  }
  Json params = legacyParameters(body);
  // Legacy messages carry no request id, hence the empty first argument.
  row->handler("", params, params);
}

}  // namespace zq
