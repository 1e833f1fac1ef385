/*
 * Builds the main window and keeps its frame in the settings. The constructor sets the defaults,
 * lets a saved frame override them, and shows the window before it returns. Closing only hides the
 * window, so present() can bring the same widget back. Moves and resizes restart a timer, and
 * saveFrame writes the frame when it runs out.
 */
#include "platform/linux/gtk_main_window.h"

#include "platform/main_window_frame.h"

#include <algorithm>

namespace zq {
namespace {
constexpr int kMinWidth = 900, kMinHeight = 600;
}  // namespace

GtkMainWindow::GtkMainWindow(SettingsStore& settings) : settings_(settings) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A new toplevel is also referenced by GTK itself; this extra reference keeps window_ valid for
  // present() and isVisible().
  g_object_ref_sink(window_);  // kept for the life of the process, also when closed
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
  gtk_window_set_title(GTK_WINDOW(window_), "Zoqen人工智能");
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // A remembered frame replaces the centred one.
  if (auto frame = MainWindowFrame::restore(settings_)) {
    gtk_window_move(GTK_WINDOW(window_), frame->x, frame->y);
    // A saved size below the minimum is raised: 700 x 650 becomes 900 x 650.
    gtk_window_set_default_size(GTK_WINDOW(window_), std::max(kMinWidth, frame->width),
                                std::max(kMinHeight, frame->height));
  }

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window.zq-main { background-color: rgb(9,9,13); }", -1, nullptr);
  // A provider added to a widget's own style context styles that widget only, so other windows
  // keep their theme. The context takes its own reference, hence the unref below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "zq-main");
  g_object_unref(css);

  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkMainWindow::present() {
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkMainWindow::hide() { gtk_widget_hide(window_); }

bool GtkMainWindow::isVisible() const { return gtk_widget_get_visible(window_); }

gboolean GtkMainWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

gboolean GtkMainWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // Moves and resizes come in bursts: save once the burst is over.
  if (self->saveSource_) g_source_remove(self->saveSource_);
  // Each event replaces the pending timer. With events at 0, 200 and 400 ms, the frame is saved
  // once, at about 900 ms.
  self->saveSource_ = g_timeout_add(
      500,
      [](gpointer p) -> gboolean {
        auto* window = static_cast<GtkMainWindow*>(p);
        // Cleared first, since this source ends here and onConfigure must not remove an id that is
        // no longer live.
        window->saveSource_ = 0;
        window->saveFrame();
        return G_SOURCE_REMOVE;
      },
      self);
  // FALSE lets GTK go on handling the event.
  return FALSE;
}

void GtkMainWindow::saveFrame() {
  // A hidden window has no dependable position, so the last saved frame stays.
  if (!gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  MainWindowFrame{.x = x, .y = y, .width = w, .height = h}.save(settings_);
}

}  // namespace zq
