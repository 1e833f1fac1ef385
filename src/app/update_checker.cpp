/*
 * Fetches a version feed and turns it into one message for the user. checkForUpdates hands the
 * body to describe, which parses it, compares versions number by number and adds the link and the
 * shortened notes. The finished text, or the fetch error, then goes to a message box.
 */
#include "app/update_checker.h"

#include "app/bundle.h"
#include "platform/desktop.h"
#include "support/json.h"
#include "support/utf8.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace zq {
namespace {

// A piece counts up to its first non-digit and is 0 without leading digits: "1.4b.x" gives 1, 4,
// 0.
std::vector<long> versionParts(const std::string& version) {
  std::vector<long> parts;
  std::stringstream in(version);
  std::string piece;
  while (std::getline(in, piece, '.')) parts.push_back(std::strtol(piece.c_str(), nullptr, 10));
  return parts;
}

// The notes within the bounds of a message, valid UTF-8, "…" ending any that were cut.
std::string boundedNotes(const std::string& notes) {
  size_t end = std::min(notes.size(), UpdateChecker::kMaxNotesBytes);
  size_t lines = 0;
  for (size_t i = 0; i < end; ++i) {
    // Moving the end to the 40th line break also ends the loop, which keeps 40 lines without that
    // last break.
    if (notes[i] == '\n' && ++lines == UpdateChecker::kMaxNotesLines) end = i;
  }
  if (end == notes.size()) return notes;
  std::string text = notes.substr(0, end);
  // The byte limit can fall inside a multi-byte character, whose partial bytes must go before the
  // ellipsis is added.
  dropIncompleteUtf8Tail(text);
  return text + "…";
}

}  // namespace

UpdateChecker::UpdateChecker(const Bundle& bundle, Desktop& desktop, Logger log)
    : feedURL_(bundle.infoString(Bundle::kFeedKey).value_or("")),
      currentVersion_(bundle.shortVersion()),
      desktop_(desktop),
      log_(std::move(log)) {}

int UpdateChecker::compareVersions(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0", while "1.10" is newer than "1.9" because
    // 10 exceeds 9.
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string UpdateChecker::describe(const std::string& feedText, const std::string& currentVersion) {
  auto feed = parseJson(feedText);
  auto latest = feed ? jsonString(*feed, "version") : std::nullopt;
  if (!latest) return "无法读取更新信息";
  if (compareVersions(*latest, currentVersion) <= 0) return "当前已是最新版本 " + currentVersion;
  std::string text = "有新版本 " + *latest + "（当前 " + currentVersion + "）";
  if (auto url = jsonString(*feed, "url")) text += "\n" + *url;
  if (auto notes = jsonString(*feed, "notes")) text += "\n\n" + boundedNotes(*notes);
  return text;
}

void UpdateChecker::checkForUpdates() {
  if (feedURL_.empty()) {
    desktop_.showMessage("检查更新", "没有配置更新源");
    return;
  }
  // The callback that reads the body gets its own copy of the version and so uses no member from
  // another thread.
  std::string current = currentVersion_;
  desktop_.fetch(
      feedURL_, [current](const std::string& body) { return describe(body, current); },
      [this](const std::optional<std::string>& message, const std::string& error) {
        if (!message) {
          log_("[Update] 检查失败: " + error);
          desktop_.showMessage("检查更新", "检查更新失败: " + error);
          return;
        }
        desktop_.showMessage("检查更新", *message);
      });
}

}  // namespace zq
