// The screen-capture permission on X11: there is no such permission, any client may read the
// screen, so it counts as granted. Elsewhere (Wayland) capture needs the user's consent each time
// through the desktop portal, so no standing permission is reported.
#pragma once

#include "platform/workspace.h"

namespace zq {

class X11ScreenCaptureAccess : public ScreenCaptureAccess {
 public:
  bool preflight() override;
  bool request() override;
};

}  // namespace zq
