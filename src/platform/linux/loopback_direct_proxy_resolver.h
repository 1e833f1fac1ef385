// A proxy resolver for the host's libsoup sessions: loopback addresses (support/loopback_host.h)
// are reached directly, every other address gets what the user's resolver (GLib's default, which
// reads the environment and the desktop settings) answers.
#pragma once

#include <gio/gio.h>

namespace zq {

// One for the process, never freed.
GProxyResolver* loopbackDirectProxyResolver();

}  // namespace zq
