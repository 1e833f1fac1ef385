#include "platform/linux/gtk_alerts.h"

#include "support/graphemes.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace zq {
namespace {

constexpr int kFirstButton = 1;
constexpr int kSecondButton = 2;
// A page's message may be any length: beyond this share of the screen's height it scrolls, so the
// alert and its button stay on screen.
constexpr double kMessageScreenShare = 0.6;
constexpr int kMessageMinHeight = 120;  // pixels, for tiny screens
// A label wraps a run without break points in time that grows with the square of its length, so
// a longer message goes into a read-only text view. That lays out each line between two breaks
// whole: a run longer than kShownLineGraphemes is shown on several lines, broken by hidden line
// feeds that selecting and copying leave out. The first screen is laid out at once, the rest
// while the main loop runs on.
constexpr size_t kLabelMessageBytes = 1000;
constexpr size_t kShownLineGraphemes = 1000;
constexpr int kMessageViewWidth = 480;  // pixels

int workAreaHeight(GtkWindow* near) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkWindow* window = near ? gtk_widget_get_window(GTK_WIDGET(near)) : nullptr;
  GdkMonitor* monitor = window ? gdk_display_get_monitor_at_window(display, window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area.height;
}

// A message's box is no higher than a share of the screen.
int messageMaxHeight(GtkWindow* parent) {
  return std::max(kMessageMinHeight, static_cast<int>(workAreaHeight(parent) * kMessageScreenShare));
}

// Moves the dialog's message into a scrolled box no higher than a share of the screen, wrapped
// anywhere when a run of text has no break.
void makeMessageScroll(GtkMessageDialog* dialog, GtkWindow* parent) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* label = children && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!label || workAreaHeight(parent) <= 0) return;
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), messageMaxHeight(parent));
  gtk_container_add(GTK_CONTAINER(scroll), label);
  g_object_unref(label);
  gtk_box_pack_start(GTK_BOX(area), scroll, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroll, 0);
  gtk_widget_show_all(scroll);
}

// The message in a read-only, wrapping text view, with hidden breaks in runs too long to lay out
// at once.
GtkWidget* messageView(const std::string& message) {
  std::string text = message;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
  GtkTextTag* hidden = gtk_text_buffer_create_tag(buffer, nullptr, "invisible", TRUE, nullptr);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  size_t from = 0;
  for (size_t cut : displayLineBreaks(text, kShownLineGraphemes)) {
    gtk_text_buffer_insert(buffer, &end, text.data() + from, static_cast<gint>(cut - from));
    gtk_text_buffer_insert_with_tags(buffer, &end, "\n", 1, hidden, nullptr);
    from = cut;
  }
  gtk_text_buffer_insert(buffer, &end, text.data() + from, static_cast<gint>(text.size() - from));
  GtkWidget* view = gtk_text_view_new_with_buffer(buffer);
  g_object_unref(buffer);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  return view;
}

// Shows a long message in a text view (messageView) in place of the dialog's label.
void showMessageInTextView(GtkMessageDialog* dialog, const std::string& message, GtkWindow* parent) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  if (children && GTK_IS_LABEL(children->data)) gtk_widget_hide(GTK_WIDGET(children->data));
  g_list_free(children);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scroll), kMessageViewWidth);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), messageMaxHeight(parent));
  gtk_container_add(GTK_CONTAINER(scroll), messageView(message));
  gtk_box_pack_start(GTK_BOX(area), scroll, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroll, 0);
  gtk_widget_show_all(scroll);
}

// Runs `callback` once, at the dialog's first response, then destroys the dialog.
void connectResponse(GtkWidget* dialog, std::function<void(GtkDialog*, int)> callback) {
  using Callback = std::function<void(GtkDialog*, int)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* run = static_cast<Callback*>(data);
        if (!*run) return;
        Callback callback = std::move(*run);
        *run = nullptr;
        callback(d, response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Callback(std::move(callback)), +[](gpointer data, GClosure*) { delete static_cast<Callback*>(data); },
      GConnectFlags(0));
}

}  // namespace

GtkAlerts::GtkAlerts(std::function<GtkWindow*()> mainWindow) : mainWindow_(std::move(mainWindow)) {}

GtkWindow* GtkAlerts::parent() const {
  GtkWindow* main = mainWindow_ ? mainWindow_() : nullptr;
  return main && gtk_widget_get_visible(GTK_WIDGET(main)) ? main : nullptr;
}

void GtkAlerts::showAlert(const std::string& message, const std::string& button, std::function<void()> dismissed) {
  GtkWindow* owner = parent();
  const bool inTextView = message.size() > kLabelMessageBytes;
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             inTextView ? "" : message.c_str());
  if (inTextView) {
    showMessageInTextView(GTK_MESSAGE_DIALOG(dialog), message, owner);
  } else {
    makeMessageScroll(GTK_MESSAGE_DIALOG(dialog), owner);
  }
  gtk_window_set_role(GTK_WINDOW(dialog), "zq-alert");
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), kFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
  // The button has the focus, as with a short message: Return and Space answer the alert.
  if (inTextView) gtk_widget_grab_focus(ok);
  connectResponse(dialog, [dismissed = std::move(dismissed)](GtkDialog*, int) {
    if (dismissed) dismissed();
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkAlerts::showWarning(const std::string& message, const std::string& informative, const std::string& first,
                            const std::string& second, std::function<void(int)> chosen) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "zq-quit-prompt");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  // The default button goes last, where this desktop puts the affirmative one.
  gtk_dialog_add_button(GTK_DIALOG(dialog), second.c_str(), kSecondButton);
  gtk_dialog_add_button(GTK_DIALOG(dialog), first.c_str(), kFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
  connectResponse(dialog, [chosen = std::move(chosen)](GtkDialog*, int response) {
    if (chosen) chosen(response == kFirstButton ? 0 : 1);  // Escape or the close box: the second
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkFileOpenPanel::chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new("选择文件", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                   GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_role(GTK_WINDOW(chooser), "zq-file-panel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  connectResponse(chooser, [done = std::move(done)](GtkDialog* dialog, int response) {
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> files;
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* l = names; l; l = l->next) {
        // A file input is never satisfied with a folder.
        struct stat st {};
        auto* name = static_cast<char*>(l->data);
        if (::stat(name, &st) == 0 && !S_ISDIR(st.st_mode)) files.emplace_back(name);
        g_free(name);
      }
      g_slist_free(names);
      if (!files.empty()) paths = std::move(files);
    }
    if (done) done(std::move(paths));
  });
  gtk_window_present(GTK_WINDOW(chooser));
}

}  // namespace zq
