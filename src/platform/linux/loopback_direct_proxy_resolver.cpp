/*
 * Implements GLib's GProxyResolver interface as a small GObject type that answers for loopback
 * hosts itself and forwards every other lookup to GLib's default resolver. The blocking and
 * asynchronous lookups share goesDirect for that choice and directOnly for the answer.
 * Asynchronous results travel in a GTask, which lookupFinish unpacks.
 */
#include "platform/linux/loopback_direct_proxy_resolver.h"

#include "support/loopback_host.h"

namespace zq {
namespace {

struct LoopbackDirectResolver {
  // GObject requires the parent instance to be the first member, as it casts between the two
  // types.
  GObject parent;
};
struct LoopbackDirectResolverClass {
  GObjectClass parent;
};

// Declared ahead because the type macro below refers to it.
void resolverInterfaceInit(GProxyResolverInterface* iface);

G_DEFINE_TYPE_WITH_CODE(LoopbackDirectResolver, loopback_direct_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, resolverInterfaceInit))

void loopback_direct_resolver_init(LoopbackDirectResolver*) {}
void loopback_direct_resolver_class_init(LoopbackDirectResolverClass*) {}

bool goesDirect(const char* uri) {
  char* host = nullptr;
  // An address that cannot be parsed is not treated as loopback; the default resolver then answers
  // or reports the error.
  if (!g_uri_split_network(uri, G_URI_FLAGS_NONE, nullptr, &host, nullptr, nullptr)) return false;
  bool direct = host && isLoopbackHost(host);
  g_free(host);
  return direct;
}

gchar** directOnly() {
  // Two zeroed slots: one for the entry and one for the terminating null. Both array and string
  // are allocated because the receiver frees them with g_strfreev.
  gchar** proxies = g_new0(gchar*, 2);
  proxies[0] = g_strdup("direct://");
  return proxies;
}

gboolean isSupported(GProxyResolver*) { return TRUE; }

gchar** lookup(GProxyResolver*, const gchar* uri, GCancellable* cancellable, GError** error) {
  if (goesDirect(uri)) return directOnly();
  return g_proxy_resolver_lookup(g_proxy_resolver_get_default(), uri, cancellable, error);
}

void lookupAsync(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable, GAsyncReadyCallback callback,
                 gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  if (goesDirect(uri)) {
    // GTask calls back from the main loop and not from inside this call, so callers see the same
    // order as with a real lookup. The destroy function frees the list if nobody collects it.
    g_task_return_pointer(task, directOnly(), reinterpret_cast<GDestroyNotify>(g_strfreev));
    g_object_unref(task);
    return;
  }
  // The task reference passes to the callback as its user data, and is released there once the
  // result or error, which the task takes over, is set.
  g_proxy_resolver_lookup_async(
      g_proxy_resolver_get_default(), uri, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer pending) {
        GTask* task = G_TASK(pending);
        GError* error = nullptr;
        gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, &error);
        if (proxies) g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
        else g_task_return_error(task, error);
        g_object_unref(task);
      },
      task);
}

gchar** lookupFinish(GProxyResolver*, GAsyncResult* result, GError** error) {
  // Moves the list out of the task, so the caller now frees it.
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void resolverInterfaceInit(GProxyResolverInterface* iface) {
  iface->is_supported = isSupported;
  iface->lookup = lookup;
  iface->lookup_async = lookupAsync;
  iface->lookup_finish = lookupFinish;
}

}  // namespace

GProxyResolver* loopbackDirectProxyResolver() {
  static GProxyResolver* resolver = G_PROXY_RESOLVER(g_object_new(loopback_direct_resolver_get_type(), nullptr));
  return resolver;
}

}  // namespace zq
