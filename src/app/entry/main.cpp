// Process entry: sets up GTK, makes what lives as long as the process (the application log, the
// bundle, the main loop, the settings, the desktop) and the one application delegate that is given
// them, and runs the main loop.
#include "app/app_delegate.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "platform/glib_event_loop.h"
#include "platform/linux/gtk_desktop.h"
#include "support/app_log.h"
#include "support/free_memory.h"
#include "support/settings_store.h"
#include "support/user_dirs.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
zq::AppDelegate* g_delegate = nullptr;  // lives for the life of the process

// The session ended under us (the display went away): no prompt can be shown any more, so quit at
// once with the clean-up instead of GDK's bare exit.
int onDisplayLost(Display*) {
  if (g_delegate) g_delegate->terminateNow();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  zq::giveLargeBuffersOwnPages();  // before any thread: file contents must not stay in worker arenas
  std::signal(SIGPIPE, SIG_IGN);
  // Our own folder names for WebKit's cache and data, apart from the host's data folder.
  g_set_prgname("com.zoqen.ai");
  // No switch reaches GTK's parser: the application's switches are its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "Zoqen人工智能: no graphical display is available (DISPLAY/WAYLAND_DISPLAY unset or "
                 "unreachable). Run it on a desktop session, or under xvfb-run for a virtual one.\n");
    return 1;
  }
  std::vector<std::string> arguments(argv, argv + argc);
  static zq::AppLog log(zq::deployTempDir());
  static const zq::Bundle bundle = zq::Bundle::ofRunningExecutable();
  static zq::GlibEventLoop loop;
  zq::EventLoop::setMain(&loop);
  static zq::SettingsStore settings(zq::userConfigDir() + "/ZoqenAI/settings.json");
  static zq::GtkDesktop desktop(settings);
  g_delegate = new zq::AppDelegate(zq::AppDelegate::Services{.platform = desktop.hostPlatform(),
                                                             .loop = loop,
                                                             .settings = settings,
                                                             .bundle = bundle,
                                                             .log = log.logger()},
                                   arguments);

  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(onDisplayLost);
  // Quit requests from the system (SIGTERM from the service manager or the session's end, SIGHUP
  // when the terminal goes away, SIGINT from a terminal) quit without asking: nobody may be there
  // to answer a prompt, and a SIGKILL would follow before the clean-up. The prompt is for the
  // user's own quit.
  auto onSignal = [](gpointer) -> gboolean {
    g_delegate->terminateNow();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  // A hang-up or interrupt ignored by whoever started us (nohup, a background job) stays ignored.
  for (int signum : {SIGHUP, SIGINT}) {
    struct sigaction inherited {};
    if (sigaction(signum, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(signum, onSignal, nullptr);
  }
  g_idle_add(
      [](gpointer) -> gboolean {
        g_delegate->applicationDidFinishLaunching();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still hold the delegate: leave without running destructors.
  _exit(0);
}
