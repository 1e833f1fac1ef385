/*
 * Opens files and addresses through the launcher it was given, and reveals a file by asking the
 * file manager over the session bus. Revealing is a chain of asynchronous steps: revealFile hands
 * a heap-allocated Reveal to onSessionBus, which hands it to onShowItemsReply, and the callback
 * that ends the chain frees it. When the bus or the call fails, the launcher gets the enclosing
 * folder.
 */
#include "platform/linux/gio_workspace.h"

#include <gio/gio.h>

#include <memory>

namespace zq {
namespace {

struct Reveal {
  GioWorkspace::Launcher launcher;
  std::string uri;
  std::string folderURI;  // opened when no file manager shows the item
};

// The root folder has no parent; parentURI then gets the URI of the path itself.
std::string uriForPath(const std::string& path, std::string* parentURI = nullptr) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  if (parentURI) {
    GFile* parent = g_file_get_parent(file);
    gchar* folder = parent ? g_file_get_uri(parent) : nullptr;
    *parentURI = folder ? folder : out;
    g_free(folder);
    if (parent) g_object_unref(parent);
  }
  g_object_unref(file);
  return out;
}

void onShowItemsReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  reveal->launcher(reveal->folderURI);
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_clear_error(&error);
    reveal->launcher(reveal->folderURI);
    return;
  }
  const gchar* uris[] = {reveal->uri.c_str(), nullptr};
  // g_variant_new copies the strings for ^as and s, so the message does not depend on the Reveal,
  // whose ownership passes to the reply callback here.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, GioWorkspace::kRevealTimeoutMs, nullptr, onShowItemsReply,
                         reveal.release());
  g_object_unref(bus);
}

}  // namespace

GioWorkspace::GioWorkspace(Launcher launcher) : launcher_(std::move(launcher)) {}

void GioWorkspace::openURI(const std::string& uri) { launcher_(uri); }

void GioWorkspace::openFile(const std::string& path) { launcher_(uriForPath(path)); }

void GioWorkspace::revealFile(const std::string& path) {
  auto reveal = std::make_unique<Reveal>();
  // The launcher is copied, so the callbacks work without this object.
  reveal->launcher = launcher_;
  reveal->uri = uriForPath(path, &reveal->folderURI);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onSessionBus, reveal.release());
}

}  // namespace zq
