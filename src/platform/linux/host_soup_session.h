// The one way the host makes a libsoup session. Every session names its time-out for each network
// operation (connecting, and each wait for the peer to send or take bytes) instead of inheriting
// libsoup's, so each caller states how long a silent peer may hold it; a caller with a deadline
// for the whole exchange keeps its own timer as well. The session sets no User-Agent (a request
// that needs one carries its own header) and follows redirects unless the message forbids them.
// Header-only, so that a target built from single backend files links it as well.
#pragma once

#include <libsoup/soup.h>

namespace zq {

enum class SoupProxy {
  System,  // the environment's proxy settings
  None,    // straight to the address, whatever the environment says
};

// A new session (the caller's reference) in the thread-default main context of the caller.
inline SoupSession* newHostSoupSession(unsigned timeoutSeconds, SoupProxy proxy = SoupProxy::System) {
  if (proxy == SoupProxy::None) {
    return soup_session_new_with_options("timeout", timeoutSeconds, "proxy-resolver", nullptr, nullptr);
  }
  return soup_session_new_with_options("timeout", timeoutSeconds, nullptr);
}

}  // namespace zq
