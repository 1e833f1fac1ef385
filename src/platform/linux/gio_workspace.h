// Open and reveal on a freedesktop desktop: files and addresses go to the default application for
// their type or scheme (never through a shell); reveal asks the file manager over D-Bus
// (org.freedesktop.FileManager1 ShowItems) and, when none answers, opens the enclosing folder.
#pragma once

#include "platform/workspace.h"

#include <functional>

namespace zq {

class GioWorkspace : public Workspace {
 public:
  // Hands an address to the default application for it and returns at once.
  using Launcher = std::function<void(const std::string& uri)>;
  explicit GioWorkspace(Launcher launcher);

  void openURI(const std::string& uri) override;
  void openFile(const std::string& path) override;
  void revealFile(const std::string& path) override;

  static constexpr int kRevealTimeoutMs = 10000;

 private:
  Launcher launcher_;
};

}  // namespace zq
