// What a web view asks of its host beyond navigation: script alerts, file inputs and new windows.
// Confirm, prompt and before-unload dialogs never reach the host: they are answered silently
// (confirm false, prompt null, before-unload leaves the page).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct NewWindowRequest {
  std::string url;                  // absolute; empty when the request has none
  bool userLinkActivation = false;  // a link the user activated (else script, form or other)
};

struct WebViewUIHandlers {
  // The page waits until `done` is called.
  std::function<void(const std::string& message, std::function<void()> done)> alert;
  // `done` with the chosen paths, or nullopt for none.
  std::function<void(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done)> openPanel;
  // No web view is ever created for it.
  std::function<void(const NewWindowRequest&)> newWindow;
};

}  // namespace zq
