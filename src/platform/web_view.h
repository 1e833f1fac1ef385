// The main web view as the core sees it. All calls happen on the main thread.
#pragma once

#include "support/json.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

// The outcome of a script evaluation. `value` holds the result converted to JSON (absent for
// undefined, or for a value with no JSON form); `error` is set when the evaluation threw or failed.
struct ScriptResult {
  std::optional<Json> value;
  std::optional<std::string> error;
  bool failed() const { return error.has_value(); }
  // The result when it is a string.
  std::optional<std::string> string() const {
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
  }
};

using ScriptCompletion = std::function<void(const ScriptResult&)>;

class WebView {
 public:
  virtual ~WebView() = default;
  // Evaluates a script in the main frame of the page's world. The completion may be empty.
  virtual void evaluateScript(const std::string& script, ScriptCompletion done = {}) = 0;
  // Evaluates `body` as the body of an async function and waits for its promise.
  virtual void callAsyncFunction(const std::string& body, ScriptCompletion done) = 0;
  // Loads an address with no caching and a 30-second limit on the start of the load.
  virtual void loadURL(const std::string& url) = 0;
  virtual void loadHTML(const std::string& html) = 0;
  // Loads a local file. The page it shows may read, frame, navigate to and use the bridge from
  // files inside `readAccessFolder` only.
  virtual void loadFile(const std::string& path, const std::string& readAccessFolder) = 0;
  virtual std::string currentURL() const = 0;
};

}  // namespace zq
