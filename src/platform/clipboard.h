// The system clipboard as the core sees it. platform/linux reads it through GTK.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zq {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Asks for the clipboard's plain text and returns at once; `done` runs once on the main thread
  // with the text, or nullopt when the clipboard holds no text (an image only, or nothing).
  virtual void requestText(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace zq
