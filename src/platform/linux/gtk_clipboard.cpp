/*
 * Passes the clipboard's text, or nullopt when GTK gets none, to a callback held on the heap until
 * the answer arrives.
 */
#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace zq {

void GtkClipboardReader::requestText(std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // GTK calls back once per request, so taking ownership here frees the copy exactly once.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        (*callback)(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Done(std::move(done)));
}

}  // namespace zq
