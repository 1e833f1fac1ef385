// The twelve "fs." rows.
#pragma once

namespace zq {

class ActionTable;
class FileActions;

void addFileActions(ActionTable& actions, FileActions& files);

}  // namespace zq
