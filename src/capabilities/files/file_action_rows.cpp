/*
 * Binds the page's file action names to FileActions methods. The path actions share one signature,
 * so a table of names and member pointers registers them in a loop; the folder chooser needs only
 * an id and is registered apart. The FileActions object is held by reference and must outlive the
 * handlers' use.
 */
#include "capabilities/files/file_action_rows.h"

#include "capabilities/files/file_actions.h"
#include "support/action_table.h"

#include <utility>

namespace zq {

void addFileActions(ActionTable& actions, FileActions& files) {
  using Method = void (FileActions::*)(const std::string&, const Json&, const Json&);
  const std::pair<const char*, Method> paths[] = {
      {"fs.listDir", &FileActions::listDir},
      {"fs.readFile", &FileActions::readFile},
      {"fs.readFileBase64", &FileActions::readFileBase64},
      {"fs.writeFile", &FileActions::writeFile},
      {"fs.mkdir", &FileActions::makeDirectory},
      {"fs.renameFile", &FileActions::renameFile},
      {"fs.deleteFile", &FileActions::deleteFile},
      {"fs.getInfo", &FileActions::getFileInfo},
      {"fs.writeFileBase64", &FileActions::writeFileBase64},
      {"fs.copyFile", &FileActions::copyFileNative},
      {"fs.copyDir", &FileActions::copyDirNative},
  };
  for (const auto& [name, method] : paths) {
    // The member pointer is copied into the lambda, since the table is local and gone by the time
    // an action runs.
    actions.onFilePaths(name, [&files, method = method](const std::string& id, const Json& params, const Json& sent) {
      (files.*method)(id, params, sent);
    });
  }
  actions.onId("fs.pickDirectory", [&files](const std::string& id) { files.pickDir(id); });
}

}  // namespace zq
