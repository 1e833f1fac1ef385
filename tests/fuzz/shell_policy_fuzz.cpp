// Fuzzes the shell safety policy. Beside not crashing, it checks two properties every rule has:
// a refused line stays refused when more words are put before or after it, and a reason that
// names a target quotes text that the line holds.
#include "capabilities/shell/shell_safety_policy.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A NUL splits the input into the line and words to add around it.
  const size_t split = input.find('\0');
  const std::string line = input.substr(0, split);
  const std::string more = split == std::string::npos ? "" : input.substr(split + 1);

  auto reason = zq::dangerousCommand(line);
  if (!reason) return 0;
  if (reason->empty()) std::abort();
  if (auto colon = reason->find(": "); colon != std::string::npos) {
    if (line.find(reason->substr(colon + 2)) == std::string::npos) std::abort();
  }
  if (!zq::dangerousCommand(line + " " + more)) std::abort();
  if (!zq::dangerousCommand(more + " " + line)) std::abort();
  if (zq::dangerousCommand(line) != reason) std::abort();  // a pure function
  return 0;
}
