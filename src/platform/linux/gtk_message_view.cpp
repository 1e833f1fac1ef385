#include "platform/linux/gtk_message_view.h"

#include "support/graphemes.h"

#include <algorithm>

namespace zq {
namespace {

// A message may be any length: beyond this share of the screen's height it scrolls, so the
// dialog and its buttons stay on screen.
constexpr double kMessageScreenShare = 0.6;
constexpr int kMessageMinHeight = 120;  // pixels, for tiny screens
// Messages longer than this go into a text view. The view lays out each line between two breaks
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
int messageMaxHeight(GtkWindow* near) {
  return std::max(kMessageMinHeight, static_cast<int>(workAreaHeight(near) * kMessageScreenShare));
}

// The label of the dialog's primary or secondary text, found once (the first two in its message
// area) and remembered, since a label may move into a scrolled box.
GtkWidget* textLabel(GtkMessageDialog* dialog, DialogText which) {
  static constexpr const char* kKeys[] = {"zq-primary-label", "zq-secondary-label"};
  if (!g_object_get_data(G_OBJECT(dialog), kKeys[0])) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
    size_t found = 0;
    for (GList* l = children; l && found < 2; l = l->next) {
      if (GTK_IS_LABEL(l->data)) g_object_set_data(G_OBJECT(dialog), kKeys[found++], l->data);
    }
    g_list_free(children);
  }
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog), kKeys[which == DialogText::Primary ? 0 : 1]));
}

// Moves the dialog's primary text into a scrolled box no higher than a share of the screen, wrapped
// anywhere when a run of text has no break.
void makeMessageScroll(GtkMessageDialog* dialog, GtkWindow* near) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GtkWidget* label = textLabel(dialog, DialogText::Primary);
  if (!label || workAreaHeight(near) <= 0) return;
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), messageMaxHeight(near));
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

// Shows a long message in a text view (messageView) where the label of that text would be.
void showMessageInTextView(GtkMessageDialog* dialog, DialogText which, const std::string& message, GtkWindow* near) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  // In the label's place: the label stays, hidden, so the dialog's own handling of it goes on.
  int position = which == DialogText::Primary ? 0 : 1;
  GtkWidget* label = textLabel(dialog, which);
  if (label && gtk_widget_get_parent(label) == area) {
    gtk_container_child_get(GTK_CONTAINER(area), label, "position", &position, nullptr);
    gtk_widget_hide(label);
  }
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scroll), kMessageViewWidth);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), messageMaxHeight(near));
  gtk_container_add(GTK_CONTAINER(scroll), messageView(message));
  gtk_box_pack_start(GTK_BOX(area), scroll, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroll, position);
  gtk_widget_show_all(scroll);
}

}  // namespace

bool setDialogText(GtkMessageDialog* dialog, DialogText which, const std::string& message, GtkWindow* near) {
  if (message.size() > kLabelMessageBytes) {
    showMessageInTextView(dialog, which, message, near);
    return true;
  }
  if (which == DialogText::Primary) {
    g_object_set(dialog, "text", message.c_str(), nullptr);
    makeMessageScroll(dialog, near);
  } else {
    gtk_message_dialog_format_secondary_text(dialog, "%s", message.c_str());
  }
  return false;
}

}  // namespace zq
