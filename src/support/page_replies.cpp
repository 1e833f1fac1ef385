/*
 * Forwards replies through a pointer that cut() clears under a lock, so that a late reply finds
 * null and does nothing.
 */
#include "support/page_replies.h"

#include "support/json.h"

#include <mutex>

namespace zq {

ReplyLifeline::ReplyLifeline(PageReplies& replies) : replies_(&replies) {}

void ReplyLifeline::cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error) {
  // Held through the call below, which is what makes cut() wait; a reply that called cut() on its
  // own thread would wait for itself.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (replies_) replies_->cb(id, std::move(data), std::move(error));
}

void ReplyLifeline::callbackToJS(const std::string& method, bool success, const std::string& data,
                                 const std::string& error) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (replies_) replies_->callbackToJS(method, success, data, error);
}

bool ReplyLifeline::alive() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return replies_ != nullptr;
}

void ReplyLifeline::cut() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  replies_ = nullptr;
}

}  // namespace zq
