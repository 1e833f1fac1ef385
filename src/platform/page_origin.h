// Which addresses belong to the page's own origin. The main web view lets its frames navigate only
// there once the page's origin is known (a second line behind the bridge's own origin check).
#pragma once

#include <string>

namespace zq {

// "scheme://host[:port]" as self.origin writes it (default ports left out, IPv6 hosts in
// brackets), "file://" for file addresses, the inner address's origin for blob:; "" when the
// address has none.
std::string originOfURI(const std::string& uri);

// True when a frame of the page may navigate to `uri`: always while `pageOrigin` is unknown (""),
// otherwise only to that origin, to about: documents (blank and srcdoc take their creator's
// origin) and to data: documents (an opaque origin, which the bridge refuses anyway).
bool navigationAllowed(const std::string& uri, const std::string& pageOrigin);

}  // namespace zq
