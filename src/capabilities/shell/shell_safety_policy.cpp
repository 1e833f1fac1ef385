#include "capabilities/shell/shell_safety_policy.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <string_view>
#include <vector>

namespace zq {
namespace {

// Checked in this order; each is also its own reason.
constexpr std::array<std::string_view, 7> kRefusedSubstrings = {"> /dev/sda", "shutdown",  "reboot",        "sudo rm",
                                                                ":(){",       "fork bomb", "diskutil erase"};

// Plain text prefixes, compared with the lower-cased target ("/lib" therefore also covers
// "/library/...", "/sys" also "/system").
constexpr std::array<std::string_view, 20> kProtectedPrefixes = {
    "/etc",  "/usr",     "/bin",  "/sbin", "/system", "/var",   "/private", "/dev",  "/cores", "/library/preferences",
    "/root", "/volumes", "/boot", "/lib",  "/lib32",  "/lib64", "/libx32",  "/proc", "/sys",   "/run"};

// Whole targets that stand for the root or the home folder.
constexpr std::array<std::string_view, 10> kRootLikeTargets = {"/",  "/*",    "/.",     "~",       "~/*",
                                                               "~/", "$home", "$home/", "${home}", "${home}/"};

// Full Unicode lower-casing, so that the rules see what a case-insensitive reader would.
std::string lowered(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Splits at every single white-space or line-break character (Unicode White_Space); two
// separators in a row give an empty token, which counts like any other.
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  int32_t length = static_cast<int32_t>(line.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  out.push_back(std::move(current));
  return out;
}

enum class CommandWord { none, rm, chmod, chown };

CommandWord commandWord(const std::string& lowerToken) {
  if (lowerToken == "rm" || lowerToken.ends_with("/rm")) return CommandWord::rm;
  if (lowerToken == "chmod" || lowerToken.ends_with("/chmod")) return CommandWord::chmod;
  if (lowerToken == "chown" || lowerToken.ends_with("/chown")) return CommandWord::chown;
  return CommandWord::none;
}

const char* commandName(CommandWord word) {
  switch (word) {
    case CommandWord::rm: return "rm";
    case CommandWord::chmod: return "chmod";
    case CommandWord::chown: return "chown";
    case CommandWord::none: break;
  }
  return "";
}

bool isSystemPlace(const std::string& target) {
  std::string lower = lowered(target);
  for (auto rootLike : kRootLikeTargets) {
    if (lower == rootLike) return true;
  }
  for (auto prefix : kProtectedPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Recursive rm/chmod/chown on a system place. The scan after a command word runs to the end of the
// line (shell separators do not stop it, so later commands' paths count too), and every token is
// looked at again as a possible command word. Suffix tables give each word's answer in one
// backward pass, so a long line costs linear time on the main thread.
std::optional<std::string> recursiveOnSystemPlace(const std::vector<std::string>& words, size_t& tokenVisits) {
  constexpr size_t none = static_cast<size_t>(-1);
  const size_t count = words.size();
  std::vector<bool> recursiveAfter(count + 1, false);    // an option holding an r at or after index
  std::vector<size_t> nextSystemPlace(count + 1, none);  // first operand at or after index that is one
  std::vector<size_t> nextModeOperand(count + 1, none);  // first operand at or after index that is
                                                         // not a path (chmod's mode, chown's owner)
  for (size_t k = count; k-- > 0;) {
    ++tokenVisits;
    const std::string& token = words[k];
    recursiveAfter[k] = recursiveAfter[k + 1];
    nextSystemPlace[k] = nextSystemPlace[k + 1];
    nextModeOperand[k] = nextModeOperand[k + 1];
    if (token == "--" || token == "-") continue;
    if (token.starts_with("-")) {
      std::string letters;
      for (char c : token) {
        if (c != '-') letters += c;
      }
      if (contains(lowered(letters), "r")) recursiveAfter[k] = true;
      continue;
    }
    if (isSystemPlace(token)) nextSystemPlace[k] = k;
    if (!token.starts_with("/") && !token.starts_with("~") && !token.starts_with(".")) {
      nextModeOperand[k] = k;
    }
  }

  for (size_t i = 0; i < count; ++i) {
    ++tokenVisits;
    CommandWord word = commandWord(lowered(words[i]));
    if (word == CommandWord::none || !recursiveAfter[i + 1]) continue;
    size_t target = nextSystemPlace[i + 1];
    if (word != CommandWord::rm) {
      // The first operand that is not a path is the mode or owner, never a target.
      size_t mode = nextModeOperand[i + 1];
      if (target != none && target == mode) target = nextSystemPlace[mode + 1];
    }
    if (target != none) return std::string(commandName(word)) + " 系统目录: " + words[target];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dangerousCommand(const std::string& commandLine) {
  size_t tokenVisits = 0;
  return dangerousCommand(commandLine, tokenVisits);
}

std::optional<std::string> dangerousCommand(const std::string& commandLine, size_t& tokenVisits) {
  const std::string line = lowered(commandLine);

  for (auto refused : kRefusedSubstrings) {
    if (contains(line, refused)) return std::string(refused);
  }

  if (contains(line, "dd ") && contains(line, "of=/dev/")) return std::string("dd 写入设备");

  const std::vector<std::string> words = tokens(commandLine);
  // Some mkfs token followed, anywhere later, by a device path.
  size_t firstMkfs = words.size();
  for (size_t i = 0; i < words.size() && firstMkfs == words.size(); ++i) {
    ++tokenVisits;
    if (lowered(words[i]).starts_with("mkfs")) firstMkfs = i;
  }
  for (size_t j = firstMkfs + 1; j < words.size(); ++j) {
    ++tokenVisits;
    if (lowered(words[j]).starts_with("/dev/")) return std::string("mkfs 格式化设备");
  }

  if ((contains(line, "curl") || contains(line, "wget")) &&
      (contains(line, "|sh") || contains(line, "| bash") || contains(line, "| zsh"))) {
    return std::string("curl/wget 管道到 shell");
  }

  return recursiveOnSystemPlace(words, tokenVisits);
}

}  // namespace zq
