// Handing files and addresses to the user's desktop: open with the default application, show in a
// file manager, and the screen-capture permission. platform/linux uses GIO and D-Bus.
#pragma once

#include <string>

namespace zq {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens an absolute address with the default application for its scheme. Returns at once; the
  // outcome is not reported. Main thread.
  virtual void openURI(const std::string& uri) = 0;
  // Opens a file or folder with its default application (a relative path counts from the current
  // folder). Returns at once; the outcome is not reported. Main thread.
  virtual void openFile(const std::string& path) = 0;
  // Shows the item selected in a file manager window. Returns at once; a missing item or a desktop
  // without such a window is not reported. Main thread.
  virtual void revealFile(const std::string& path) = 0;
};

class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  // Whether the host may capture the screen, asking nobody. Main thread.
  virtual bool preflight() = 0;
  // Asks for the permission where the desktop has such a question; the answer. Main thread.
  virtual bool request() = 0;
};

}  // namespace zq
