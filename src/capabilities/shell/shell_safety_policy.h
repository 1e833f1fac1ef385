// A net against a few destructive command lines of shell.run, not a sandbox: anything that no rule
// matches may run. Pure: no state, no logging, callable from any thread.
#pragma once

#include <optional>
#include <string>

namespace zq {

// Absent when the command line may run, else the short reason it is refused.
std::optional<std::string> dangerousCommand(const std::string& commandLine);

}  // namespace zq
