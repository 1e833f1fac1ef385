// Tells late callbacks whether their owner still exists. The owner holds a LifetimeToken; a
// callback that may run after the owner is gone (a script answer, a posted task, a timer) captures
// a Watcher and returns at once when it has expired. Checks belong on the thread that ends the
// token (the owner's destructor), so nothing ends it between the check and the use.
#pragma once

#include <memory>

namespace zq {

class LifetimeToken {
 public:
  class Watcher {
   public:
    bool expired() const { return flag_.expired(); }

   private:
    friend class LifetimeToken;
    explicit Watcher(std::weak_ptr<const char> flag) : flag_(std::move(flag)) {}
    std::weak_ptr<const char> flag_;
  };

  LifetimeToken() = default;
  ~LifetimeToken() = default;
  LifetimeToken(const LifetimeToken&) = delete;
  LifetimeToken& operator=(const LifetimeToken&) = delete;

  Watcher watch() const { return Watcher(flag_); }
  // Expires every watcher now, before the owner's members go (the destructor does it too).
  void end() { flag_.reset(); }

 private:
  std::shared_ptr<const char> flag_ = std::make_shared<const char>('\0');
};

}  // namespace zq
