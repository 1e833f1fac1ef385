/*
 * Checks the table that bridgeActionTable() builds: which action names it lists, in what order,
 * and under which rule. A row's rule fixes both its kind, script message or namespaced action, and
 * which connector may give it a handler. The tests follow a row from unconnected, through an
 * accepted or refused connector call, to its handler being run with an id and two JSON values.
 * Each test builds its own table, so handlers connected in one never show up in another.
 */
#include "support/action_table.h"
#include "bridge/bridge_actions.h"

#include <gtest/gtest.h>

#include <set>

namespace zq {
namespace {

using Kind = ActionTable::Kind;
using Rule = ActionTable::Rule;

// Pins the whole list, so adding, removing, moving or re-ruling an action has to be matched here,
// in the expected rows and in the counts and positions below them.
TEST(ActionTable, EveryActionIsListedInOrderWithItsRule) {
  const std::vector<std::pair<std::string, Rule>> expected = {
      {"selectFolder", Rule::Dictionary},
      {"readFile", Rule::Dictionary},
      {"writeFile", Rule::Dictionary},
      {"listFiles", Rule::Dictionary},
      {"executeCommand", Rule::Dictionary},
      {"runAppleScript", Rule::Dictionary},
      {"shellExec", Rule::Dictionary},
      {"gitStatus", Rule::Dictionary},
      {"gitLog", Rule::Dictionary},
      {"gitBranch", Rule::Dictionary},
      {"gitDiff", Rule::Dictionary},
      {"gitPull", Rule::Dictionary},
      {"showNotification", Rule::Dictionary},
      {"getEnvVars", Rule::Dictionary},
      {"setEnvVar", Rule::Dictionary},
      {"createAutoTask", Rule::Dictionary},
      {"toggleAutoTask", Rule::Dictionary},
      {"deleteAutoTask", Rule::Dictionary},
      {"oneClickDiagnose", Rule::Dictionary},
      {"createProject", Rule::Dictionary},
      {"openFolderPicker", Rule::Dictionary},
      {"openURL", Rule::Dictionary},
      {"nativeBridge", Rule::Body},
      {"checkForUpdates", Rule::Dictionary},
      {"appVersion", Rule::Dictionary},
      {"speech.transcribe", Rule::Seconds},
      {"speech.start", Rule::IdOnly},
      {"speech.stop", Rule::IdOnly},
      {"app.fetchText", Rule::AsSent},
      {"fs.pickDirectory", Rule::IdOnly},
      {"fs.listDir", Rule::FilePaths},
      {"fs.readFile", Rule::FilePaths},
      {"fs.readFileBase64", Rule::FilePaths},
      {"fs.writeFile", Rule::FilePaths},
      {"fs.mkdir", Rule::FilePaths},
      {"fs.renameFile", Rule::FilePaths},
      {"fs.deleteFile", Rule::FilePaths},
      {"fs.getInfo", Rule::FilePaths},
      {"fs.writeFileBase64", Rule::FilePaths},
      {"fs.copyFile", Rule::FilePaths},
      {"fs.copyDir", Rule::FilePaths},
      {"shell.run", Rule::AsSent},
      {"shell.cancelPath", Rule::IdOnly},
      {"shell.which", Rule::AsSent},
      {"schedule.add", Rule::AsSent},
      {"schedule.remove", Rule::AsSent},
      {"schedule.list", Rule::IdOnly},
      {"image.extractText", Rule::AsSent},
      {"image.compress", Rule::AsSent},
      {"app.openFile", Rule::AsSent},
      {"app.revealInFinder", Rule::AsSent},
      {"app.dataDir", Rule::IdOnly},
      {"app.openWebPanel", Rule::AsSent},
      {"app.openBrowserPanel", Rule::AsSent},
      {"app.startZavService", Rule::AsSent},
      {"app.readClipboard", Rule::IdOnly},
      {"screen.perm", Rule::IdOnly},
      {"screen.request", Rule::IdOnly},
      {"ui.appearance", Rule::IdOnly},
      {"showNotification", Rule::AsSent},
      {"app.remoteStart", Rule::IdOnly},
      {"app.remoteStop", Rule::IdOnly},
      {"app.remoteStatus", Rule::IdOnly},
      {"app.remoteRefresh", Rule::IdOnly},
      {"app.remoteRevoke", Rule::AsSent},
      {"app.dockBadge", Rule::AsSent},
  };
  const ActionTable table = bridgeActionTable();
  std::vector<std::pair<std::string, Rule>> listed;
  std::set<std::pair<Kind, std::string>> distinct;
  std::vector<std::string> messages, namespaced;
  for (const auto& row : table.rows()) {
    listed.emplace_back(row.name, row.rule);
    // The kind is worked out from the rule, not stored beside the name: showNotification is a
    // script message under Dictionary and a namespaced action under AsSent.
    distinct.emplace(ActionTable::kindOf(row.rule), row.name);
    (ActionTable::kindOf(row.rule) == Kind::ScriptMessage ? messages : namespaced).push_back(row.name);
    // A freshly built table only describes the actions; handlers arrive later through the
    // connectors.
    EXPECT_FALSE(row.handler) << row.name;
  }
  // Vectors compare element by element, so a row that merely changed place fails too.
  EXPECT_EQ(listed, expected);
  // The key of a row is its kind and name together. By name alone showNotification would count
  // twice, and the set would be one short of the list.
  EXPECT_EQ(distinct.size(), listed.size());
  // 24 legacy names and their carrier, registered in this order; 41 namespaced actions.
  ASSERT_EQ(messages.size(), 25u);
  EXPECT_EQ(messages[22], "nativeBridge");
  // The names given out for registration must be the table's script messages in the same order, so
  // the two lists cannot drift apart.
  EXPECT_EQ(scriptMessageNames(), messages);
  ASSERT_EQ(namespaced.size(), 41u);
  EXPECT_EQ(namespaced.front(), "speech.transcribe");
  EXPECT_EQ(namespaced[4], "fs.pickDirectory");
  EXPECT_EQ(namespaced[16], "shell.run");
  EXPECT_EQ(namespaced[34], "showNotification");
  EXPECT_EQ(namespaced.back(), "app.dockBadge");
}

// A connector returns whether it took the handler: the name must be listed exactly, case included,
// and under the rule that connector serves.
TEST(ActionTable, EachConnectorServesOnlyRowsOfItsRule) {
  ActionTable table = bridgeActionTable();
  // These handlers do nothing, since only their signatures matter: connecting never runs them.
  auto id = [](const std::string&) {};
  auto params = [](const std::string&, const Json&) {};
  auto message = [](const Json&) {};
  auto paths = [](const std::string&, const Json&, const Json&) {};
  auto seconds = [](const std::string&, double) {};
  struct Case {
    const char* label;
    // Held as a function so that the connection is made when the loop reaches the case, not while
    // the array is being built.
    std::function<bool()> connect;
    Kind kind;
    std::string name;
    bool accepted;
  };
  // All cases share one table, so order counts. The refused nativeBridge case has to come before
  // the accepted one; the other way round, isConnected would already be true when false is
  // expected.
  const Case cases[] = {
      {"file paths", [&] { return table.onFilePaths("fs.readFile", paths); }, Kind::Namespaced, "fs.readFile", true},
      {"params for a file row", [&] { return table.onParams("fs.getInfo", params); }, Kind::Namespaced, "fs.getInfo",
       false},
      {"id for a params row", [&] { return table.onId("shell.run", id); }, Kind::Namespaced, "shell.run", false},
      {"unlisted", [&] { return table.onId("fs.x", id); }, Kind::Namespaced, "fs.x", false},
      {"case differs", [&] { return table.onId("UI.appearance", id); }, Kind::Namespaced, "UI.appearance", false},
      {"seconds", [&] { return table.onSeconds("speech.transcribe", seconds); }, Kind::Namespaced, "speech.transcribe",
       true},
      {"a dictionary for the carrier", [&] { return table.onMessage("nativeBridge", message); }, Kind::ScriptMessage,
       "nativeBridge", false},
      {"the carrier's body", [&] { return table.onBody("nativeBridge", message); }, Kind::ScriptMessage, "nativeBridge",
       true},
      {"body of a legacy name", [&] { return table.onBody("readFile", message); }, Kind::ScriptMessage, "readFile",
       false},
      {"namespaced twin", [&] { return table.onParams("showNotification", params); }, Kind::Namespaced,
       "showNotification", true},
      {"legacy twin", [&] { return table.onMessage("showNotification", message); }, Kind::ScriptMessage,
       "showNotification", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.connect(), c.accepted) << c.label;
    // A refusal must also leave the row unconnected, not just return false.
    EXPECT_EQ(table.isConnected(c.kind, c.name), c.accepted) << c.label;
  }
  // An empty handler is refused and leaves the connected one in place.
  EXPECT_FALSE(table.onSeconds("speech.transcribe", {}));
  EXPECT_FALSE(table.onFilePaths("fs.readFile", {}));
  EXPECT_TRUE(table.isConnected(Kind::Namespaced, "speech.transcribe"));
  EXPECT_TRUE(table.isConnected(Kind::Namespaced, "fs.readFile"));
  // Lookup keeps the kinds apart: a name listed under one kind is not found under the other.
  EXPECT_FALSE(table.find(Kind::ScriptMessage, "fs.readFile"));
  EXPECT_FALSE(table.find(Kind::Namespaced, "readFile"));
}

// Every handler records its arguments as text, which shows what each rule passes on and what it
// drops.
TEST(ActionTable, ConnectorsHandTheirHandlerWhatTheRuleSays) {
  ActionTable table = bridgeActionTable();
  std::vector<std::string> got;
  table.onBody("nativeBridge", [&](const Json& body) { got.push_back("body " + body.dump()); });
  table.onMessage("readFile", [&](const Json& params) { got.push_back("message " + params.dump()); });
  table.onId("ui.appearance", [&](const std::string& id) { got.push_back("id " + id); });
  table.onParams("shell.run", [&](const std::string& id, const Json& p) { got.push_back("params " + id + p.dump()); });
  table.onFilePaths("fs.copyFile", [&](const std::string& id, const Json& p, const Json& sent) {
    got.push_back("paths " + id + p.dump() + sent.dump());
  });
  table.onSeconds("speech.transcribe",
                  [&](const std::string& id, double s) { got.push_back("seconds " + id + std::to_string(s)); });
  // The two values differ so that the output tells them apart: only the file paths handler
  // receives both, the first as its params and the second as sent.
  const Json params{{"path", "/abs"}}, sent{{"path", "rel"}};
  for (const auto& row : table.rows()) {
    // Six rows were connected; the others have no handler to call.
    if (row.handler) row.handler("r", params, sent);
  }
  // The order is that of the table's rows, not of the connector calls: readFile comes before
  // nativeBridge although it was connected after it. The params hold only a path, so
  // speech.transcribe gets 3 seconds by default, which std::to_string prints as 3.000000. The id
  // rule drops both JSON values, and script message handlers get no id.
  EXPECT_EQ(got, (std::vector<std::string>{"message {\"path\":\"/abs\"}", "body {\"path\":\"/abs\"}",
                                           "seconds r3.000000", "paths r{\"path\":\"/abs\"}{\"path\":\"rel\"}",
                                           "params r{\"path\":\"/abs\"}", "id r"}));
}

}  // namespace
}  // namespace zq
