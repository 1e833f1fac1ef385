/*
 * Tracks whether the application is active, and hides, shows and raises its windows. Focus signals
 * of GTK windows start a short timer in scheduleRecheck; when it fires, activeWindow is asked
 * which window holds the focus, and a change from inactive to active calls the handler. activate
 * and hide set the same active_ flag directly, so that the timer does not report an activation
 * twice. Windows put away by hide wait in hidden_ until activate shows them again.
 */
#include "platform/linux/gtk_application_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <optional>

namespace zq {

namespace {
// Focus moves between our windows as an out and an in event: judge once both have arrived.
constexpr guint kRecheckMs = 120;

// The X input focus, when the display is an X11 one. GTK's own idea of the focus goes away while
// any keyboard grab is active (the global hot key's included), the input focus does not.
std::optional<Window> xInputFocus() {
  GdkDisplay* display = gdk_display_get_default();
  // No value means that X cannot be asked, and activeWindow then relies on GTK. None is a real
  // answer: no window has the focus.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(GDK_DISPLAY_XDISPLAY(display), &focus, &revert);
  return focus;
}

// Whether `focus` is the window or one of its descendants.
bool focusInside(GtkWindow* window, Window focus) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // None and PointerRoot are special values rather than windows, so there is no tree to climb.
  if (!gdk || focus == None || focus == PointerRoot) return false;
  Window top = gdk_x11_window_get_xid(gdk);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  // The focused window may belong to another program and vanish during the climb. The trap keeps
  // the resulting X error from ending the process.
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  bool inside = false;
  // Climbs from the focused window through its parents. Focus in a child of our window reaches top
  // after a few steps; focus in a foreign window ends just below the root without a match.
  for (Window w = focus; w != None;) {
    if (w == top) {
      inside = true;
      break;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
  return inside;
}

}  // namespace

GtkApplicationShell::GtkApplicationShell(std::function<GtkWindow*()> mainWindow) : mainWindow_(std::move(mainWindow)) {}

GtkApplicationShell::~GtkApplicationShell() {
  if (recheck_) g_source_remove(recheck_);
  for (GtkWindow* window : hidden_) g_object_unref(window);
  if (focusInHook_) g_signal_remove_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), focusInHook_);
  if (focusOutHook_) g_signal_remove_emission_hook(g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET), focusOutHook_);
}

void GtkApplicationShell::setBecameActiveHandler(std::function<void()> handler) {
  becameActive_ = std::move(handler);
  // The hooks are installed once; a later call only replaces the handler.
  if (focusInHook_) return;
  // Every window, whoever creates it, reports its focus changes through these signals.
  g_type_class_ref(GTK_TYPE_WIDGET);
  // The lookup finds the signal only after the widget class has been initialised, hence the class
  // reference taken before it.
  focusInHook_ =
      g_signal_add_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), 0, onFocusChange, this, nullptr);
  focusOutHook_ =
      g_signal_add_emission_hook(g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET), 0, onFocusChange, this, nullptr);
  // Records the starting state, so an application that already has the focus does not report an
  // activation at the next recheck.
  active_ = isActive();
}

gboolean GtkApplicationShell::onFocusChange(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  // The hooks fire for every widget that gets the signal; events of widgets inside a window are
  // passed over.
  if (GTK_IS_WINDOW(g_value_get_object(&params[0]))) static_cast<GtkApplicationShell*>(data)->scheduleRecheck();
  return TRUE;  // keep the hook
}

void GtkApplicationShell::scheduleRecheck() {
  // Each event restarts the wait, so a burst of them leads to one check, 120 ms after the last.
  if (recheck_) g_source_remove(recheck_);
  recheck_ = g_timeout_add(
      kRecheckMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApplicationShell*>(data);
        // Cleared before the handler runs, because this source ends on return and its id must not
        // be removed later.
        self->recheck_ = 0;
        bool now = self->isActive();
        bool was = self->active_;
        self->active_ = now;
        if (now && !was && self->becameActive_) self->becameActive_();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApplicationShell::becameActive() {
  active_ = true;
  if (becameActive_) becameActive_();
}

std::vector<GtkWindow*> GtkApplicationShell::applicationWindows() {
  std::vector<GtkWindow*> windows;
  GList* all = gtk_window_list_toplevels();
  // GTK lists them in the order they were created, as the application's window list runs.
  for (GList* l = all; l; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    // Off-screen windows and plugs (the tray icon of a panel without StatusNotifier items) are
    // no windows of the user's.
    if (GTK_IS_OFFSCREEN_WINDOW(window) || GTK_IS_PLUG(window) ||
        gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
      continue;
    windows.push_back(window);
  }
  g_list_free(all);
  return windows;
}

bool GtkApplicationShell::isMinimised(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that has not been realised has no GdkWindow and counts as not minimised.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

GtkWindow* GtkApplicationShell::activeWindow() {
  std::optional<Window> focus = xInputFocus();
  for (GtkWindow* window : applicationWindows()) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    if (focus ? focusInside(window, *focus) : gtk_window_is_active(window)) return window;
  }
  return nullptr;
}

bool GtkApplicationShell::isActive() const { return activeWindow() != nullptr; }

bool GtkApplicationShell::hasVisibleWindows() const {
  for (GtkWindow* window : applicationWindows()) {
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !isMinimised(window)) return true;
  }
  return false;
}

void GtkApplicationShell::activate() {
  std::vector<GtkWindow*> hidden;
  // Emptied before the windows are shown, so code that runs while they appear does not find them
  // listed as hidden.
  hidden.swap(hidden_);
  for (GtkWindow* window : hidden) {
    gtk_widget_show(GTK_WIDGET(window));
    g_object_unref(window);
  }
  // The focus may arrive only later. The activation is reported now and active_ set, so the
  // recheck after the focus event sees no new change.
  if (!isActive()) becameActive();
}

void GtkApplicationShell::hide() {
  for (GtkWindow* window : applicationWindows()) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    // The reference keeps the pointer valid until activate or the destructor, even if the window
    // is destroyed while hidden.
    hidden_.push_back(GTK_WINDOW(g_object_ref(window)));
    gtk_widget_hide(GTK_WIDGET(window));
  }
  // Set at once rather than by the timer, so an activation that follows quickly still counts as a
  // change.
  active_ = false;
}

void GtkApplicationShell::orderFrontFirstMainWindow() {
  GtkWindow* target = mainWindow_ ? mainWindow_() : nullptr;
  // Without a main window, the first normal window that is not attached to another one takes its
  // place.
  if (!target) {
    for (GtkWindow* window : applicationWindows()) {
      if (gtk_window_get_transient_for(window) || gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_NORMAL)
        continue;
      target = window;
      break;
    }
  }
  // A minimised window stays where it is.
  if (!target || isMinimised(target)) return;
  gtk_window_present(target);
}

void GtkApplicationShell::beep() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

void GtkApplicationShell::showAboutPanel(const std::string& name, const std::string& version) {
  // Built once and reused: both ways of closing it only hide it, and the delete-event handler
  // returns TRUE to prevent the destruction.
  if (!about_) {
    about_ = gtk_about_dialog_new();
    g_object_ref_sink(about_);
    g_signal_connect(about_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(about_);
  gtk_about_dialog_set_program_name(about, name.c_str());
  gtk_about_dialog_set_version(about, version.empty() ? nullptr : version.c_str());
  gtk_about_dialog_set_logo_icon_name(about, nullptr);
  if (GtkWindow* main = mainWindow_ ? mainWindow_() : nullptr) gtk_window_set_transient_for(GTK_WINDOW(about_), main);
  gtk_window_present(GTK_WINDOW(about_));
}

}  // namespace zq
