// Which addresses belong to the page's own origin. The main web view lets its frames navigate only
// there once the page's origin is known (a second line behind the bridge's own origin check).
// File pages all share the origin "file://", so for them the page is also bounded by a folder: the
// resource folder that the page was loaded from.
#pragma once

#include <string>

namespace zq {

// "scheme://host[:port]" as self.origin writes it (default ports left out, IPv6 hosts in
// brackets), "file://" for file addresses, the inner address's origin for blob:; "" when the
// address has none.
std::string originOfURI(const std::string& uri);

// True when `uri` is a local file address (no host, or "localhost") whose path, dot segments
// resolved, lies strictly below `folder`. Escaped slashes, escaped dot segments and NULs never
// count: the engine hands over normalised addresses, so such a path did not come from it.
bool fileURIInsideFolder(const std::string& uri, const std::string& folder);

// True when a frame of the page may navigate to `uri`: always while `pageOrigin` is unknown (""),
// otherwise only to that origin, to about: documents (blank and srcdoc take their creator's
// origin) and to data: documents (an opaque origin, which the bridge refuses anyway). For the
// file origin the address must also lie inside `fileFolder`.
bool navigationAllowed(const std::string& uri, const std::string& pageOrigin, const std::string& fileFolder = "");

// True when a document at `documentURL` whose real origin is `senderOrigin` may use the bridge:
// the origin must be the page's, and for file pages the document itself must lie inside
// `fileFolder` (documents without an address of their own, about:blank and srcdoc, do not).
bool bridgeSenderAllowed(const std::string& senderOrigin, const std::string& documentURL, const std::string& pageOrigin,
                         const std::string& fileFolder);

}  // namespace zq
