// The one way the host makes a libsoup session. Every session names its time-out for each network
// operation (connecting, and each wait for the peer to send or take bytes) instead of inheriting
// libsoup's, so each caller states how long a silent peer may hold it; a caller with a deadline
// for the whole exchange keeps its own timer as well. The session sets no User-Agent (a request
// that needs one carries its own header) and follows redirects unless the message forbids them.
// Header-only apart from the proxy resolver it names.
#pragma once

#include "platform/linux/loopback_direct_proxy_resolver.h"

#include <libsoup/soup.h>

namespace zq {

enum class SoupProxy {
  System,  // the user's proxies (environment and desktop settings), loopback addresses directly
  None,    // straight to the address, whatever the environment says
};

// A new session (the caller's reference) in the thread-default main context of the caller. With
// `connectTo`, every connection of the session goes to that address instead of the host of the
// request (whose Host header stays).
inline SoupSession* newHostSoupSession(unsigned timeoutSeconds, SoupProxy proxy = SoupProxy::System,
                                       GSocketConnectable* connectTo = nullptr) {
  GProxyResolver* resolver = proxy == SoupProxy::None ? nullptr : loopbackDirectProxyResolver();
  return soup_session_new_with_options("timeout", timeoutSeconds, "proxy-resolver", resolver, "remote-connectable",
                                       connectTo, nullptr);
}

}  // namespace zq
