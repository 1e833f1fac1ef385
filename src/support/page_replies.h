// How work for the page answers it: the namespaced reply (a request id with data or an error) and
// the legacy reply (a method name with success, data and error). The bridge implements it over the
// main web view; capabilities and tests only see this. Callable from any thread.
#pragma once

#include "support/json_fwd.h"

#include <optional>
#include <shared_mutex>
#include <string>

namespace zq {

class PageReplies {
 public:
  virtual ~PageReplies() = default;
  virtual void cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error = std::nullopt) = 0;
  virtual void callbackToJS(const std::string& method, bool success, const std::string& data = "",
                            const std::string& error = "") = 0;
};

// Replies from work that may end after its owner is gone (file work on a worker thread still
// running at quit). The work holds a shared pointer to the lifeline, never the owner or its
// replies; the owner cuts the lifeline when it is destroyed, which waits for a reply in progress,
// and every later reply is dropped. The replies it wraps must outlive the owner.
class ReplyLifeline final : public PageReplies {
 public:
  explicit ReplyLifeline(PageReplies& replies);
  ReplyLifeline(const ReplyLifeline&) = delete;
  ReplyLifeline& operator=(const ReplyLifeline&) = delete;

  // The namespaced and the legacy reply, or nothing once cut. Any thread.
  void cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error = std::nullopt) override;
  void callbackToJS(const std::string& method, bool success, const std::string& data = "",
                    const std::string& error = "") override;

  // After this returns no reply is in progress and none will be made.
  void cut();
  bool alive();

 private:
  std::shared_mutex mutex_;  // replies share it; cut() takes it alone
  PageReplies* replies_;
};

}  // namespace zq
