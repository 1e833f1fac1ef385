// Fakes of the desktop services behind the bridge, and a reader for legacy reply scripts.
#pragma once

#include "platform/clipboard.h"
#include "platform/dock_badge.h"
#include "platform/folder_chooser.h"
#include "platform/notification_center.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq::testing {

// Answers nothing by itself: each request waits in pending until the test calls it with a text or
// with nullopt, so the test decides when and how the clipboard replies.
class FakeClipboard : public Clipboard {
 public:
  void requestText(std::function<void(std::optional<std::string>)> done) override {
    pending.push_back(std::move(done));
  }
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

class FakeDockBadge : public DockBadge {
 public:
  void setLabel(const std::string& label) override { labels.push_back(label); }
  std::vector<std::string> labels;
};

class FakeNotificationCenter : public NotificationCenter {
 public:
  struct Post {
    std::string title, body;
  };
  void initialize() override { ++initialised; }
  // Records the post first, then answers before returning, so a test must set delivers beforehand.
  // An empty callback is allowed.
  void post(const std::string& title, const std::string& body, std::function<void(bool)> done) override {
    posts.push_back({title, body});
    if (done) done(delivers);
  }
  int initialised = 0;
  bool delivers = true;
  std::vector<Post> posts;
};

// Keeps each request open like the clipboard fake, so a test can look at the state while a choice
// is still pending.
class FakeChooser : public FolderChooser {
 public:
  void chooseFolder(std::function<void(std::optional<std::string>)> done) override {
    pending.push_back(std::move(done));
  }
  std::vector<std::function<void(std::optional<std::string>)>> pending;
};

// A legacy reply script read back into its four pieces, unescaped the way the page's parser would.
struct LegacyReply {
  std::string method;
  bool success = false;
  std::string data, error;
  bool operator==(const LegacyReply&) const = default;
};

// Accepts one exact form and gives nullopt for scripts that stray from it. With 'm',true,'a','' as
// the arguments, the result is method m, success true, data a and an empty error.
inline std::optional<LegacyReply> parseLegacyReply(const std::string& script) {
  static const std::string prefix = "if(window._bridgeCallback)window._bridgeCallback('";
  if (script.rfind(prefix, 0) != 0) return std::nullopt;
  size_t pos = prefix.size();
  LegacyReply reply;
  // The method name runs to the first quote and is not unescaped, unlike data and error.
  size_t quote = script.find('\'', pos);
  if (quote == std::string::npos) return std::nullopt;
  reply.method = script.substr(pos, quote - pos);
  pos = quote + 2;  // past "',"
  if (script.compare(pos, 4, "true") == 0) {
    reply.success = true;
    pos += 4;
  } else if (script.compare(pos, 5, "false") == 0) {
    pos += 5;
  } else {
    return std::nullopt;
  }
  // Reads a comma and one quoted string from pos, and leaves pos just behind the closing quote. A
  // string that never closes is a failure.
  auto readQuoted = [&](std::string& out) {
    if (pos + 1 >= script.size() || script[pos] != ',' || script[pos + 1] != '\'') return false;
    pos += 2;
    while (pos < script.size()) {
      char c = script[pos++];
      if (c == '\'') return true;
      if (c == '\n' || c == '\r') return false;  // a raw line break would end the script's line
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= script.size()) return false;
      char e = script[pos++];
      // Only n and r stand for another character; an escaped quote or backslash gives itself.
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    return false;
  };
  // Both calls move the same pos, so data must be read before error.
  if (!readQuoted(reply.data) || !readQuoted(reply.error)) return std::nullopt;
  // Nothing may follow the closing parenthesis, not even a semicolon.
  if (script.substr(pos) != ")") return std::nullopt;
  return reply;
}

}  // namespace zq::testing
