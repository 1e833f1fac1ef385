// A net against a few destructive command lines of shell.run, not a sandbox: anything that no rule
// matches may run. Pure: no state, no logging, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zq {

// Absent when the command line may run, else the short reason it is refused.
std::optional<std::string> dangerousCommand(const std::string& commandLine);
// The same, adding to `tokenVisits` each time the check looks at one token of the line, so a test
// can show that the work grows in step with the line, not with its square.
std::optional<std::string> dangerousCommand(const std::string& commandLine, size_t& tokenVisits);

}  // namespace zq
