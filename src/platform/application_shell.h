// The application as a whole on the desktop: bringing it forward, hiding it, and whether it is
// active. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace zq {

class ApplicationShell {
 public:
  virtual ~ApplicationShell() = default;
  // Brings the application forward: windows that hide() put away come back. When the
  // application was not active, the became-active handler runs first.
  virtual void activate() = 0;
  // Puts every window of the application away (hidden, not closed) until activate().
  virtual void hide() = 0;
  // One of the application's windows has the keyboard focus.
  virtual bool isActive() const = 0;
  // One of the application's windows is on screen (shown and not minimised).
  virtual bool hasVisibleWindows() const = 0;
  // Makes the first window that can become the main window key and orders it front; a minimised
  // window stays minimised. Nothing when there is none.
  virtual void orderFrontFirstMainWindow() = 0;
  // The system's alert sound.
  virtual void beep() = 0;
  // The platform's standard about panel for this application.
  virtual void showAboutPanel(const std::string& name, const std::string& version) = 0;
  // Runs on the main thread each time the application becomes active: one of its windows took
  // the focus while none had it, or activate() was called while it was not active.
  virtual void setBecameActiveHandler(std::function<void()> handler) = 0;
};

}  // namespace zq
