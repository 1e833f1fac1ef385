// What the bridge needs of the application, taken from the application delegate and its folders.
#pragma once

#include "bridge/script_message_entry.h"

namespace zq {

class AppDelegate;

BridgeContext bridgeContextOf(AppDelegate& app);

}  // namespace zq
