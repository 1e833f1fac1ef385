// Lets the user choose one folder. platform/linux implements it with a GTK folder chooser; tests
// use a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zq {

// The label of the chooser's confirm button.
inline constexpr const char* kChooseFolderConfirmLabel = "选择目录并授权访问";

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // Shows a chooser for exactly one folder (files cannot be chosen), attached to the active
  // window when there is one, and returns at once. `done` runs once on the main thread when it
  // closes: the chosen folder's absolute path, or nullopt when it was cancelled.
  virtual void chooseFolder(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace zq
