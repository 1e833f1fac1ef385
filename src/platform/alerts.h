// Alerts and the file panel the host shows on its own behalf or for the page. Each returns at once
// and reports the user's answer later on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class Alerts {
 public:
  virtual ~Alerts() = default;
  // An informational alert with one button, modal for the whole application; `dismissed` runs
  // once it has been closed.
  virtual void showAlert(const std::string& message, const std::string& button, std::function<void()> dismissed) = 0;
  // A modal warning with two buttons, the first the default. `chosen` receives 0 or 1; closing
  // the alert without a button counts as the second.
  virtual void showWarning(const std::string& message, const std::string& informative, const std::string& first,
                           const std::string& second, std::function<void(int)> chosen) = 0;
};

class FileOpenPanel {
 public:
  virtual ~FileOpenPanel() = default;
  // A free-standing panel (no parent window, not modal) that chooses files, never folders.
  // `done` receives the chosen absolute paths, or nullopt when the user cancelled.
  virtual void chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

}  // namespace zq
