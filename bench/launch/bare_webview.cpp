// The launch benchmark's peer: a bare GTK + WebKitGTK program that serves a resource folder with the
// same in-process loopback page server as the host and loads its entry page in a 1200x800 window,
// with nothing else. Once the page has loaded it waits DELAY seconds, evaluates the script file in
// the page (the same measuring script the host's UI evaluation runs) and prints the result.
// Usage: launch_bare_webview <resource-folder> <port> <delay-seconds> <script-file>
#include "pageserver/tiny_http_server.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Run {
  WebKitWebView* view = nullptr;
  std::string script;
  double delay = 1.0;
  bool measured = false;
  int status = 1;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    g_free(text);
    run->status = 0;
  } else {
    std::fprintf(stderr, "evaluation failed: %s\n", error && error->message ? error->message : "no text");
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  gtk_main_quit();
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->measured) return;
  run->measured = true;
  g_timeout_add(
      static_cast<guint>(run->delay * 1000),
      [](gpointer data) -> gboolean {
        auto* run = static_cast<Run*>(data);
        webkit_web_view_evaluate_javascript(run->view, run->script.data(), static_cast<gssize>(run->script.size()),
                                            nullptr, nullptr, nullptr, onEvaluated, run);
        return G_SOURCE_REMOVE;
      },
      run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <resource-folder> <port> <delay-seconds> <script-file>\n", argv[0]);
    return 2;
  }
  static Run run;
  std::ifstream file(argv[4]);
  std::stringstream text;
  text << file.rdbuf();
  run.script = text.str();
  run.delay = std::atof(argv[3]);
  int port = std::atoi(argv[2]);

  gtk_init(nullptr, nullptr);
  auto server = zq::TinyHTTPServer::create(argv[1]);
  if (port <= 0 || port > 65535 || !server->start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "cannot serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
  gtk_widget_show_all(window);
  g_signal_connect(run.view, "load-changed", G_CALLBACK(onLoadChanged), &run);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/brambix.html";
  webkit_web_view_load_uri(run.view, url.c_str());
  gtk_main();
  server->stop();
  return run.status;
}
