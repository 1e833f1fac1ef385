/*
 * Builds the menu bar from menu specs and carries out the chosen commands. install creates the bar
 * and attach supplies the window; they may come in either order, because placeBar waits until both
 * are done. A chosen item goes through onActivate to perform, which acts on the window, passes
 * edits to performEdit or calls the application's callback. Keys of shown-only shortcuts skip the
 * items and reach performEdit through onKeyLeftUnhandled.
 */
#include "platform/linux/gtk_menu_bar.h"

#include <webkit2/webkit2.h>

namespace zq {
namespace {

// Returns 0 for no shortcut, which install tests. A single byte is taken as a character, such as
// "z"; anything longer is looked up as a GDK key name, such as "F11".
guint keyvalOf(const KeyChord& chord) {
  if (chord.key.empty()) return 0;
  if (chord.key.size() == 1) return gdk_unicode_to_keyval(static_cast<unsigned char>(chord.key[0]));
  return gdk_keyval_from_name(chord.key.c_str());
}

GdkModifierType modifiersOf(const KeyChord& chord) {
  unsigned mask = 0;
  if (chord.modifiers & kModControl) mask |= GDK_CONTROL_MASK;
  if (chord.modifiers & kModShift) mask |= GDK_SHIFT_MASK;
  if (chord.modifiers & kModAlt) mask |= GDK_MOD1_MASK;
  if (chord.modifiers & kModSuper) mask |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mask);
}

// Covers the six editing commands only. An entry marked shortcutShownOnly must be one of them,
// because its key goes straight to performEdit.
const char* webKitCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuCommand::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuCommand::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuCommand::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuCommand::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuCommand::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// The keybinding signal a GTK text widget answers for the command, if any.
const char* widgetSignal(MenuCommand command) {
  // Undo and redo yield null, so they do nothing in a plain GTK widget. SelectAll is handled
  // before this is asked.
  switch (command) {
    case MenuCommand::Cut: return "cut-clipboard";
    case MenuCommand::Copy: return "copy-clipboard";
    case MenuCommand::Paste: return "paste-clipboard";
    default: return nullptr;
  }
}

}  // namespace

GtkMenuBarHost::GtkMenuBarHost(GtkApplicationShell& shell, std::function<GtkWindow*()> mainWindow)
    : shell_(shell), mainWindow_(std::move(mainWindow)) {}

GtkMenuBarHost::~GtkMenuBarHost() {
  if (bar_) g_object_unref(bar_);
  if (accelGroup_) g_object_unref(accelGroup_);
}

void GtkMenuBarHost::install(const std::vector<MenuSpec>& menus, std::function<void(MenuCommand)> onCommand) {
  // Only the first call counts; later menus and callbacks are ignored.
  if (bar_) return;
  onCommand_ = std::move(onCommand);
  accelGroup_ = gtk_accel_group_new();
  bar_ = gtk_menu_bar_new();
  // The bar starts with a floating reference. Taking it makes the host an owner, whether or not
  // the bar is ever placed.
  g_object_ref_sink(bar_);
  for (const MenuSpec& spec : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(spec.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelGroup_);
    for (const MenuEntry& entry : spec.entries) {
      if (entry.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = entry.checkable ? gtk_check_menu_item_new_with_label(entry.title.c_str())
                                        : gtk_menu_item_new_with_label(entry.title.c_str());
      // Set before "activate" is connected, so the initial mark does not run the command.
      if (entry.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      if (guint key = keyvalOf(entry.shortcut)) {
        GdkModifierType mods = modifiersOf(entry.shortcut);
        if (entry.shortcutShownOnly) {
          // Writes the shortcut on the label without registering it in accelGroup_, so GTK does
          // not take the key from the focused widget.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
          shownOnlyKeys_.push_back({gdk_keyval_to_lower(key), mods, entry.command});
        } else {
          gtk_widget_add_accelerator(item, "activate", accelGroup_, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      gtk_widget_set_sensitive(item, entry.enabled);
      // Each target has its own allocation, so the pointer given to the signal stays valid when
      // the vector grows.
      targets_.push_back(std::make_unique<Target>(Target{this, entry.command}));
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), targets_.back().get());
      // If a command appears twice, the later item is the one setChecked finds.
      items_[entry.command] = item;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    if (spec.listsWindows) g_signal_connect(menu, "show", G_CALLBACK(onWindowsMenuShown), this);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_), top);
  }
  placeBar();
}

void GtkMenuBarHost::attach(GtkWindow* window, GtkWidget* contentBox) {
  window_ = window;
  content_ = contentBox;
  placeBar();
}

void GtkMenuBarHost::placeBar() {
  // The parent check makes placement happen once, so the accelerators and the key handler are not
  // added twice.
  if (!bar_ || !window_ || !content_ || gtk_widget_get_parent(bar_)) return;
  gtk_box_pack_start(GTK_BOX(content_), bar_, FALSE, FALSE, 0);
  // Packing puts the bar after any children already in the box, so it is moved to the top.
  gtk_box_reorder_child(GTK_BOX(content_), bar_, 0);
  gtk_window_add_accel_group(window_, accelGroup_);
  // After the window's own handling: the focused widget and the page see the key first.
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(onKeyLeftUnhandled), this);
  gtk_widget_show_all(bar_);
}

// WebKit binds no key to undo and redo. A web view hands back every key the page left unhandled,
// and it comes here last: a shown-only shortcut then does what its menu item does.
gboolean GtkMenuBarHost::onKeyLeftUnhandled(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkMenuBarHost*>(data);
  // Lower case on both sides makes Ctrl+Shift+Z arrive as "z" with Control and Shift, distinct
  // from Ctrl+Z by its modifiers alone. The mask drops Caps Lock and Num Lock, which would
  // otherwise spoil the exact comparison.
  guint keyval = gdk_keyval_to_lower(event->keyval);
  auto modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  for (const ShownOnlyKey& key : self->shownOnlyKeys_) {
    if (key.keyval == keyval && key.modifiers == modifiers) {
      self->performEdit(key.command);
      return TRUE;
    }
  }
  return FALSE;
}

// Does nothing for a command without an item or whose item is not checkable.
void GtkMenuBarHost::setChecked(MenuCommand command, bool checked) {
  auto it = items_.find(command);
  if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
  // Setting the mark activates the item again: that is no command.
  settingMark_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
  settingMark_ = false;
}

void GtkMenuBarHost::onActivate(GtkMenuItem* item, gpointer data) {
  auto* target = static_cast<Target*>(data);
  GtkMenuBarHost* self = target->host;
  if (self->settingMark_) return;
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // The item toggled itself on activation; only the command decides its mark. Undo the toggle
    // first so the command starts from the mark the user saw.
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
    self->settingMark_ = true;
    // With the mark on, a click turns it off and this turns it on again. The nested "activate"
    // returns early because settingMark_ is set. The command may then call setChecked.
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    self->settingMark_ = false;
  }
  self->perform(target->command);
}

void GtkMenuBarHost::perform(MenuCommand command) {
  GtkWindow* main = mainWindow_ ? mainWindow_() : nullptr;
  switch (command) {
    case MenuCommand::Hide: shell_.hide(); return;
    case MenuCommand::HideOthers:
    case MenuCommand::ShowAll: return;  // nothing to do on this desktop
    case MenuCommand::CloseWindow:
      // Sends a delete event as the close button does, so GtkMainWindow::onDelete hides the
      // window.
      if (main) gtk_window_close(main);
      return;
    case MenuCommand::Minimize:
      if (main) gtk_window_iconify(main);
      return;
    case MenuCommand::ToggleFullScreen:
      if (main) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main));
        // Asks for the actual state rather than keeping a flag, so full screen entered by other
        // means is also left correctly.
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(main);
        else gtk_window_fullscreen(main);
      }
      return;
    case MenuCommand::Undo:
    case MenuCommand::Redo:
    case MenuCommand::Cut:
    case MenuCommand::Copy:
    case MenuCommand::Paste:
    case MenuCommand::SelectAll: performEdit(command); return;
    default:
      if (onCommand_) onCommand_(command);
  }
}

// Acts on the widget focused in the main window, and does nothing when there is none.
void GtkMenuBarHost::performEdit(MenuCommand command) {
  GtkWindow* main = mainWindow_ ? mainWindow_() : nullptr;
  GtkWidget* focus = main ? gtk_window_get_focus(main) : nullptr;
  if (!focus) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), webKitCommand(command));
    return;
  }
  if (command == MenuCommand::SelectAll) {
    // From 0 to -1 selects the whole text. Other widgets, such as a text view, are asked by
    // signal, after a lookup because emitting an unknown signal makes GLib warn.
    if (GTK_IS_EDITABLE(focus)) gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    else if (g_signal_lookup("select-all", G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, "select-all", TRUE);
    return;
  }
  const char* signal = widgetSignal(command);
  if (signal && g_signal_lookup(signal, G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, signal);
}

void GtkMenuBarHost::onWindowsMenuShown(GtkWidget* menu, gpointer data) {
  auto* self = static_cast<GtkMenuBarHost*>(data);
  // Rebuilds the list each time the menu shows. With three windows, windowItems_ holds four
  // widgets, the separator included, and all four are destroyed at the next showing.
  for (GtkWidget* item : self->windowItems_) gtk_widget_destroy(item);
  self->windowItems_.clear();
  std::vector<GtkWindow*> shown;
  for (GtkWindow* window : GtkApplicationShell::applicationWindows()) {
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_title(window) &&
        gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL)
      shown.push_back(window);
  }
  if (shown.empty()) return;
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
  self->windowItems_.push_back(separator);
  GtkWindow* active = GtkApplicationShell::activeWindow();
  for (GtkWindow* window : shown) {
    // The active window carries the mark.
    GtkWidget* item = gtk_check_menu_item_new_with_label(gtk_window_get_title(window));
    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
    // Done before the handler is connected, so marking the active window does not present it.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), window == active);
    // The window may be gone by the time the item is chosen.
    GWeakRef* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, window);
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          // Yields a strong reference, or null if the window is gone, so a successful lookup must
          // be followed by an unref.
          if (GObject* w = static_cast<GObject*>(g_weak_ref_get(static_cast<GWeakRef*>(p)))) {
            gtk_window_present(GTK_WINDOW(w));
            g_object_unref(w);
          }
        }),
        ref,
        +[](gpointer p, GClosure*) {
          g_weak_ref_clear(static_cast<GWeakRef*>(p));
          g_free(p);
        },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    self->windowItems_.push_back(item);
  }
  // New GTK 3 widgets start hidden.
  gtk_widget_show_all(menu);
}

}  // namespace zq
