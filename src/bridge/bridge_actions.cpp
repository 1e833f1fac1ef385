#include "bridge/bridge_actions.h"

namespace zq {

ActionTable bridgeActionTable() {
  using Rule = ActionTable::Rule;
  return ActionTable({
      // Script messages: an exact name picks its row, so their order is the registration order.
      {"selectFolder", Rule::Dictionary},      // legacy actions
      {"readFile", Rule::Dictionary},          // legacy actions
      {"writeFile", Rule::Dictionary},         // legacy actions
      {"listFiles", Rule::Dictionary},         // legacy actions
      {"executeCommand", Rule::Dictionary},    // legacy command actions
      {"runAppleScript", Rule::Dictionary},    // legacy command actions
      {"shellExec", Rule::Dictionary},         // legacy command actions
      {"gitStatus", Rule::Dictionary},         // legacy command actions
      {"gitLog", Rule::Dictionary},            // legacy command actions
      {"gitBranch", Rule::Dictionary},         // legacy command actions
      {"gitDiff", Rule::Dictionary},           // legacy command actions
      {"gitPull", Rule::Dictionary},           // legacy command actions
      {"showNotification", Rule::Dictionary},  // notifications
      {"getEnvVars", Rule::Dictionary},        // legacy actions
      {"setEnvVar", Rule::Dictionary},         // legacy actions
      {"createAutoTask", Rule::Dictionary},    // legacy actions
      {"toggleAutoTask", Rule::Dictionary},    // legacy actions
      {"deleteAutoTask", Rule::Dictionary},    // legacy actions
      {"oneClickDiagnose", Rule::Dictionary},  // legacy actions
      {"createProject", Rule::Dictionary},     // legacy command actions
      {"openFolderPicker", Rule::Dictionary},  // legacy actions
      {"openURL", Rule::Dictionary},           // legacy actions
      {"nativeBridge", Rule::Body},            // namespaced dispatcher
      {"checkForUpdates", Rule::Dictionary},   // legacy actions
      {"appVersion", Rule::Dictionary},        // legacy actions
      // Namespaced actions, in dispatch order.
      {"speech.transcribe", Rule::Seconds},     // speech dictation
      {"speech.start", Rule::IdOnly},           // speech dictation
      {"speech.stop", Rule::IdOnly},            // speech dictation
      {"app.fetchText", Rule::AsSent},          // desktop actions
      {"fs.pickDirectory", Rule::IdOnly},       // file actions
      {"fs.listDir", Rule::FilePaths},          // file actions
      {"fs.readFile", Rule::FilePaths},         // file actions
      {"fs.readFileBase64", Rule::FilePaths},   // file actions
      {"fs.writeFile", Rule::FilePaths},        // file actions
      {"fs.mkdir", Rule::FilePaths},            // file actions
      {"fs.renameFile", Rule::FilePaths},       // file actions
      {"fs.deleteFile", Rule::FilePaths},       // file actions
      {"fs.getInfo", Rule::FilePaths},          // file actions
      {"fs.writeFileBase64", Rule::FilePaths},  // file actions
      {"fs.copyFile", Rule::FilePaths},         // file actions
      {"fs.copyDir", Rule::FilePaths},          // file actions
      {"shell.run", Rule::AsSent},              // shell runner
      {"shell.cancelPath", Rule::IdOnly},       // shell runner
      {"shell.which", Rule::AsSent},            // shell runner
      {"schedule.add", Rule::AsSent},           // schedule timers
      {"schedule.remove", Rule::AsSent},        // schedule timers
      {"schedule.list", Rule::IdOnly},          // schedule timers
      {"image.extractText", Rule::AsSent},      // image actions
      {"image.compress", Rule::AsSent},         // image actions
      {"app.openFile", Rule::AsSent},           // desktop actions
      {"app.revealInFinder", Rule::AsSent},     // desktop actions
      {"app.dataDir", Rule::IdOnly},            // namespaced dispatcher
      {"app.openWebPanel", Rule::AsSent},       // browser panels
      {"app.openBrowserPanel", Rule::AsSent},   // browser panels
      {"app.startZavService", Rule::AsSent},    // agent-service launcher
      {"app.readClipboard", Rule::IdOnly},      // namespaced dispatcher
      {"screen.perm", Rule::IdOnly},            // desktop actions
      {"screen.request", Rule::IdOnly},         // desktop actions
      {"ui.appearance", Rule::IdOnly},          // namespaced dispatcher
      {"showNotification", Rule::AsSent},       // notifications
      {"app.remoteStart", Rule::IdOnly},        // phone server
      {"app.remoteStop", Rule::IdOnly},         // phone server
      {"app.remoteStatus", Rule::IdOnly},       // phone server
      {"app.remoteRefresh", Rule::IdOnly},      // phone server
      {"app.remoteRevoke", Rule::AsSent},       // phone server
      {"app.dockBadge", Rule::AsSent},          // namespaced dispatcher
  });
}

std::vector<std::string> scriptMessageNames() {
  const ActionTable table = bridgeActionTable();
  std::vector<std::string> names;
  for (const auto& row : table.rows()) {
    if (ActionTable::kindOf(row.rule) == ActionTable::Kind::ScriptMessage) names.push_back(row.name);
  }
  return names;
}

}  // namespace zq
