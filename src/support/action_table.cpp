/*
 * Holds a fixed list of named rows whose handlers are filled in later. The connectors adapt typed
 * callbacks to the common three-argument Handler and pass them to connect(), which stores one only
 * where the declared rule matches. Connecting changes a row in place, so pointers from find() stay
 * valid through it.
 */
#include "support/action_table.h"

namespace zq {

ActionTable::ActionTable(const std::vector<Declaration>& rows) {
  rows_.reserve(rows.size());
  for (const auto& row : rows) rows_.push_back({row.name, row.rule, nullptr});
}

// The kind follows from the rule alone, so one name can be listed once as a script message and
// once as a namespaced action without clashing.
ActionTable::Kind ActionTable::kindOf(Rule rule) {
  return rule == Rule::Body || rule == Rule::Dictionary ? Kind::ScriptMessage : Kind::Namespaced;
}

double ActionTable::transcribeSeconds(const Json& params) { return jsonNumber(params, "seconds").value_or(3.0); }

const ActionTable::Row* ActionTable::find(Kind kind, const std::string& name) const {
  for (const auto& row : rows_) {
    if (row.name == name && kindOf(row.rule) == kind) return &row;
  }
  return nullptr;
}

bool ActionTable::isConnected(Kind kind, const std::string& name) const {
  const Row* row = find(kind, name);
  return row && row->handler;
}

bool ActionTable::connect(const std::string& name, Rule rule, Handler handler) {
  for (auto& row : rows_) {
    // A row of the other kind is passed over, but the first row of the same kind decides. A name
    // declared with Body and connected through onMessage gives false, because Dictionary is the
    // same kind but a different rule.
    if (row.name != name || kindOf(row.rule) != kindOf(rule)) continue;
    if (row.rule != rule) return false;
    row.handler = std::move(handler);
    return true;
  }
  return false;
}

bool ActionTable::onBody(const std::string& name, std::function<void(const Json&)> handler) {
  // This has to be checked before wrapping: a lambda around an empty function is itself a
  // non-empty Handler, so the row would count as connected and throw when called. The other
  // wrapping connectors check first for the same reason.
  if (!handler) return false;
  return connect(name, Rule::Body,
                 [handler = std::move(handler)](const std::string&, const Json& body, const Json&) { handler(body); });
}

bool ActionTable::onMessage(const std::string& name, std::function<void(const Json&)> handler) {
  if (!handler) return false;
  return connect(
      name, Rule::Dictionary,
      [handler = std::move(handler)](const std::string&, const Json& params, const Json&) { handler(params); });
}

bool ActionTable::onId(const std::string& name, std::function<void(const std::string&)> handler) {
  if (!handler) return false;
  return connect(name, Rule::IdOnly,
                 [handler = std::move(handler)](const std::string& id, const Json&, const Json&) { handler(id); });
}

bool ActionTable::onParams(const std::string& name, std::function<void(const std::string&, const Json&)> handler) {
  if (!handler) return false;
  return connect(
      name, Rule::AsSent,
      [handler = std::move(handler)](const std::string& id, const Json& params, const Json&) { handler(id, params); });
}

bool ActionTable::onFilePaths(const std::string& name, Handler handler) {
  if (!handler) return false;
  // The callback already has the full Handler form, so it is stored unwrapped and sees both the
  // prepared params and those sent.
  return connect(name, Rule::FilePaths, std::move(handler));
}

bool ActionTable::onSeconds(const std::string& name, std::function<void(const std::string&, double)> handler) {
  if (!handler) return false;
  return connect(name, Rule::Seconds,
                 [handler = std::move(handler)](const std::string& id, const Json& params, const Json&) {
                   // The number is read at each call, so params without "seconds" reach the
                   // handler as 3.0.
                   handler(id, transcribeSeconds(params));
                 });
}

}  // namespace zq
