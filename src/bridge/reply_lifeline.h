// Replies from work that may end after its owner is gone (file work on a worker thread still
// running at quit). The work holds a shared pointer to the lifeline, never the owner or its reply
// channels; the owner cuts the lifeline when it is destroyed, which waits for a reply in progress,
// and every later reply is dropped. The reply channels must outlive the owner.
#pragma once

#include "support/json.h"

#include <optional>
#include <shared_mutex>
#include <string>

namespace zq {

class ReplyChannels;

class ReplyLifeline {
 public:
  explicit ReplyLifeline(ReplyChannels& replies);
  ReplyLifeline(const ReplyLifeline&) = delete;
  ReplyLifeline& operator=(const ReplyLifeline&) = delete;

  // The namespaced and the legacy reply, or nothing once cut. Any thread.
  void cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error = std::nullopt);
  void callbackToJS(const std::string& method, bool success, const std::string& data = "",
                    const std::string& error = "");

  // After this returns no reply is in progress and none will be made.
  void cut();
  bool alive();

 private:
  std::shared_mutex mutex_;  // replies share it; cut() takes it alone
  ReplyChannels* replies_;
};

}  // namespace zq
