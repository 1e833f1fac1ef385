// The page's actions, one row each: a name, the rule that prepares the page's parameters for the
// handler, and the handler. The bridge declares every row (names, order and rules are fixed); each
// subsystem connects the handlers of its own rows, in its own folder, through the connector of the
// row's rule. A row whose handler is not connected stays listed: the bridge answers it as not
// supported. Lives below every subsystem so that each can fill its rows; main thread only.
#pragma once

#include "support/json.h"

#include <functional>
#include <string>
#include <vector>

namespace zq {

class ActionTable {
 public:
  // A script message of its own name, or an action carried by the "nativeBridge" message.
  enum class Kind { ScriptMessage, Namespaced };

  enum class Rule {
    Body,        // script message: the body itself, null when it had no JSON form
    Dictionary,  // script message: the body as the legacy parameter dictionary
    IdOnly,      // namespaced: the request id only
    AsSent,      // namespaced: the params object as sent (null when there is none)
    FilePaths,   // namespaced: the params with "path", "from" and "to" made absolute, and as sent
    Seconds,     // namespaced: "seconds" as a number, 3.0 when missing or not a number
  };

  // What every row's handler is called with: the request id ("" for a script message), the
  // parameters after the rule, and the parameters as the page sent them.
  using Handler = std::function<void(const std::string& id, const Json& params, const Json& sent)>;

  struct Row {
    std::string name;
    Rule rule;
    Handler handler;  // empty until its subsystem connects it
  };

  struct Declaration {
    std::string name;
    Rule rule;
  };

  // The rows in dispatch order, none connected.
  explicit ActionTable(const std::vector<Declaration>& rows);

  static Kind kindOf(Rule rule);
  // "seconds" of the params as a number; 3.0 when missing or not a number.
  static double transcribeSeconds(const Json& params);

  // The row of that kind and name; null when none is listed.
  const Row* find(Kind kind, const std::string& name) const;
  bool isConnected(Kind kind, const std::string& name) const;
  const std::vector<Row>& rows() const { return rows_; }

  // Connect (or replace) the handler of a listed row. Each connector serves one rule: false, and
  // nothing changes, when no row of that name has it or the handler is empty.
  bool onBody(const std::string& name, std::function<void(const Json& body)> handler);
  bool onMessage(const std::string& name, std::function<void(const Json& params)> handler);
  bool onId(const std::string& name, std::function<void(const std::string& id)> handler);
  bool onParams(const std::string& name, std::function<void(const std::string& id, const Json& params)> handler);
  bool onFilePaths(const std::string& name, Handler handler);
  bool onSeconds(const std::string& name, std::function<void(const std::string& id, double seconds)> handler);

 private:
  bool connect(const std::string& name, Rule rule, Handler handler);

  std::vector<Row> rows_;
};

}  // namespace zq
