// What a desktop backend offers the application: the desktop itself and the services beside it.
// The entry fills it from its backend; a member is null where the backend lacks that service (the
// tests' fakes), and the application then leaves out what needs it. Each object lives as long as
// the backend.
#pragma once

namespace zq {

class Desktop;
class DesktopChrome;
class PlatformServices;
class SignInCookieService;
class WebWindowFactory;

struct HostPlatform {
  Desktop& desktop;
  PlatformServices* services = nullptr;          // image, speech and the small desktop actions
  SignInCookieService* signInCookies = nullptr;  // the agent service's sign-in
  DesktopChrome* chrome = nullptr;               // menu bar, status item, hot key, alerts, dialogs
  WebWindowFactory* webWindows = nullptr;        // the in-app browser windows and web panels
};

}  // namespace zq
