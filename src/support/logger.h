// Where a part of the host writes its log lines: the application log in the running host, a list
// in tests. One type for every part, so that the composition root hands the same logger to each.
// Copyable; a default-constructed logger drops its lines. Callable from any thread when the sink
// it wraps is.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <utility>

namespace zq {

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logger() = default;
  // Any callable taking a line; implicit, so that a lambda can stand where a logger is asked.
  template <class F>
  requires(std::invocable<F&, const std::string&> && !std::same_as<std::remove_cvref_t<F>, Logger>) Logger(F&& sink)
      : sink_(std::forward<F>(sink)) {}

  void operator()(const std::string& line) const {
    if (sink_) sink_(line);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

}  // namespace zq
