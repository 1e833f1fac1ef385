// The CLIPBOARD selection through GTK's asynchronous text request (no nested main loop).
#pragma once

#include "platform/clipboard.h"

namespace zq {

class GtkClipboardReader : public Clipboard {
 public:
  void requestText(std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace zq
