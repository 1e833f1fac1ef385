#include "app/launch_agent.h"

#include "support/atomic_file.h"
#include "support/text_escape.h"
#include "support/user_dirs.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {

const std::string& LaunchAgent::label() {
  static const std::string value = "com.zoqen.ai";
  return value;
}

std::string LaunchAgent::entryPath() { return userConfigDir() + "/autostart/" + label() + ".desktop"; }

bool LaunchAgent::isEnabled() {
  struct stat st {};
  return ::lstat(entryPath().c_str(), &st) == 0;
}

bool LaunchAgent::enableFor(const std::string& executable) {
  char buffer[PATH_MAX];
  if (executable.empty() || !::realpath(executable.c_str(), buffer)) return false;
  std::string path = entryPath();
  std::string folder = path.substr(0, path.rfind('/'));
  makeFolders(folder);  // a failure shows in the write
  removeAbandonedTemporaryFiles(folder);
  // 0600 like every file of ours that holds a command.
  return writeFileAtomically(path, desktopEntry(buffer), 0600);
}

void LaunchAgent::disable() { ::unlink(entryPath().c_str()); }

std::string LaunchAgent::execArgument(const std::string& argument) {
  // Always quoted: the rules allow it for any argument, and no reserved character can slip by.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign, not a field code
    quoted += c;
  }
  quoted += '"';
  // The value is read as a string first, which takes its own escapes off before the quoting is
  // read.
  return backslashEscaped(quoted, "\\\n\t\r");
}

std::string LaunchAgent::execLine(const std::string& executable) {
  if (executable.find('%') == std::string::npos) return execArgument(executable);
  // GLib checks that an entry's program exists before it expands "%%", so a program named with a
  // percent sign is refused; the shell, told to run it as its $0, stands in for it.
  return execArgument(kShell) + " -c " + execArgument(kRunFirstArgument) + " " + execArgument(executable);
}

std::string LaunchAgent::desktopEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Zoqen人工智能\n"
         "Exec=" +
         execLine(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace zq
