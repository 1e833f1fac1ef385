// The engine's own floor for a bridge round trip: N sequential webkit_web_view_evaluate_javascript
// calls of an empty script from the host into the benchmark page, each timed from the call to its
// completion. Usage: bridge_evaluate_floor <page.html> [N]
#include "stats.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times evaluations strictly one after another. main loads the page, and its finished load starts
// the chain: next stamps the start and issues a call, and onEvaluated records the elapsed time and
// calls next again until total is reached, then prints the percentiles and leaves the main loop.
// The one Run passes through as user data, and a single started stamp is enough because no two
// calls are in flight together.
struct Run {
  WebKitWebView* view = nullptr;
  int total = 10000;
  int done = 0;
  std::chrono::steady_clock::time_point started;
  std::vector<double> micros;
  bool running = false;
};

void next(Run* run);

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Read before the value and error are released, so the cleanup stays out of the measured time.
  auto now = std::chrono::steady_clock::now();
  run->micros.push_back(std::chrono::duration<double, std::micro>(now - run->started).count());
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // An evaluation that ended in an error is timed and counted too. With total 3, the third
  // completion prints and quits.
  if (++run->done == run->total) {
    zqbench::print("evaluate_javascript(\"\") floor", zqbench::summarise(run->micros));
    gtk_main_quit();
    return;
  }
  next(run);
}

void next(Run* run) {
  run->started = std::chrono::steady_clock::now();
  webkit_web_view_evaluate_javascript(run->view, "", 0, nullptr, nullptr, nullptr, onEvaluated, run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <page.html> [N]\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  // Static, so the captureless signal handler below can reach it and still convert to a C function
  // pointer.
  static Run run;
  if (argc > 2) run.total = std::atoi(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     // The signal fires for each stage of a load. The running flag stops a later
                     // finished load from starting a second chain, which would overwrite started.
                     if (event != WEBKIT_LOAD_FINISHED || run.running) return;
                     run.running = true;
                     next(&run);
                   }),
                   nullptr);
  char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  std::string withQuery = std::string(uri) + "?floor";
  g_free(uri);
  webkit_web_view_load_uri(run.view, withQuery.c_str());
  gtk_main();
  return 0;
}
