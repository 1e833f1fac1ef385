// The page's side of the namespaced replies for tests of asynchronous actions: the reply channels
// over a GLib loop and a recording web view, and waits for the reply to one request id.
#pragma once

#include "bridge/reply_channels.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace zq::testing {

class ReplyCollector {
 public:
  struct Reply {
    Json data;  // null when absent
    std::optional<std::string> error;
  };

  ReplyCollector() : replies(loop, [this] { return &view; }, {}) {}

  // The reply to `id`, waiting for it while running the main loop; nullopt (and a test failure
  // when `required`) when none came in time.
  std::optional<Reply> await(const std::string& id, double timeoutSeconds = 10.0, bool required = true) {
    bool arrived = spinUntil(
        [&] {
          collect();
          return received_.count(id) > 0;
        },
        timeoutSeconds);
    if (!arrived) {
      if (required) ADD_FAILURE() << "no reply to " << id;
      return std::nullopt;
    }
    return received_[id];
  }
  // Runs the loop for a while and tells whether a reply to `id` came.
  bool repliedWithin(const std::string& id, double seconds) { return await(id, seconds, false).has_value(); }
  size_t replyCount() {
    collect();
    return received_.size() + duplicates_;
  }

  GlibEventLoop loop;
  RecordingWebView view;
  ReplyChannels replies;

 private:
  void collect() {
    for (const auto& script : view.takeScripts()) {
      auto parsed = parseNamespacedReply(script);
      ASSERT_TRUE(parsed && parsed->contains("id")) << script;
      Reply reply;
      if (parsed->contains("data")) reply.data = (*parsed)["data"];
      if (parsed->contains("error")) reply.error = (*parsed)["error"].get<std::string>();
      std::string id = (*parsed)["id"];
      if (received_.count(id)) ++duplicates_;
      received_[id] = reply;
    }
  }

  std::map<std::string, Reply> received_;
  size_t duplicates_ = 0;
};

}  // namespace zq::testing
