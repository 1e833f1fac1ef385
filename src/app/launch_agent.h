// Start at login: an XDG autostart entry "com.zoqen.ai.desktop" in $XDG_CONFIG_HOME/autostart that
// names the resolved executable. Its presence is the whole state; it takes effect at the next
// login.
#pragma once

#include <string>

namespace zq {

class LaunchAgent {
 public:
  LaunchAgent() = delete;

  static const std::string& label();  // "com.zoqen.ai"
  // $XDG_CONFIG_HOME/autostart/<label>.desktop, read at each call.
  static std::string entryPath();
  // Any file system entry at entryPath(), whoever wrote it.
  static bool isEnabled();
  // Writes the entry for an executable, whose symbolic links are resolved first; false (and
  // nothing written) when it cannot be resolved or the write fails.
  static bool enableFor(const std::string& executable);
  // Removes the entry; every error is ignored.
  static void disable();

  // The entry's text for an executable path.
  static std::string desktopEntry(const std::string& executable);
  // The Exec value that runs the executable: the path itself, or, when it holds '%', the shell
  // running it as $0 (`kShell` -c `kRunFirstArgument` path).
  static std::string execLine(const std::string& executable);
  static constexpr const char* kShell = "/bin/sh";
  static constexpr const char* kRunFirstArgument = "exec \"$0\"";
  // One argument of an Exec value: quoted by the Desktop Entry rules (reserved characters inside
  // double quotes, with ", `, $ and \ escaped), '%' doubled, then escaped as a string value.
  static std::string execArgument(const std::string& argument);
};

}  // namespace zq
