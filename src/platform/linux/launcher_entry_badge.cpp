/*
 * Turns a label into a D-Bus signal that docks read as a count for the icon. The first setLabel
 * starts an asynchronous connection to the session bus and parks the label in pending_; onBus then
 * sends it, and later labels go straight to emit.
 */
#include "platform/linux/launcher_entry_badge.h"

#include "support/ascii_text.h"

namespace zq {

LauncherEntryBadge::LauncherEntryBadge(std::string desktopFileId) : appURI_("application://" + desktopFileId) {}

LauncherEntryBadge::~LauncherEntryBadge() {
  if (cancellable_) {
    // Cancelling makes the outstanding g_bus_get finish with G_IO_ERROR_CANCELLED, which onBus
    // uses to tell that this object is gone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_) g_object_unref(bus_);
}

std::optional<long long> LauncherEntryBadge::countOf(const std::string& label) { return asciiDigitsValue(label); }

void LauncherEntryBadge::setLabel(const std::string& label) {
  if (bus_) {
    emit(label);
    return;
  }
  // Connect without blocking the main thread; the latest label is sent once the bus is there.
  pending_ = label;
  // One connection attempt at a time: if "3" and then "4" arrive while it runs, pending_ holds "4"
  // and only that is sent.
  if (connecting_) return;
  connecting_ = true;
  // Left over from an earlier attempt that failed.
  if (cancellable_) g_object_unref(cancellable_);
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, onBus, this);
}

void LauncherEntryBadge::onBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // Must come before data is cast and used, because it may point to a destroyed badge.
    if (cancelled) return;  // the badge is gone
    auto* self = static_cast<LauncherEntryBadge*>(data);
    self->connecting_ = false;  // no session bus: nothing to show it on; try again next time
    self->pending_.reset();
    return;
  }
  auto* self = static_cast<LauncherEntryBadge*>(data);
  // The finish call gave us this reference; the destructor releases it.
  self->bus_ = bus;
  if (self->pending_) self->emit(*self->pending_);
  self->pending_.reset();
}

void LauncherEntryBadge::emit(const std::string& label) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // "12" sends count 12 with count-visible true; "new" sends only count-visible false, which hides
  // an earlier count.
  auto count = countOf(label);
  if (count) g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(*count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  g_dbus_connection_emit_signal(bus_, nullptr, "/com/zoqen/ai/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", appURI_.c_str(), &properties), nullptr);
}

}  // namespace zq
