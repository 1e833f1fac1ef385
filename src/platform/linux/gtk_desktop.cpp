#include "platform/linux/gtk_desktop.h"

#include "platform/linux/gtk_message_view.h"
#include "platform/linux/host_soup_session.h"
#include "platform/linux/host_web_context.h"
#include "platform/linux/pocketsphinx_speech.h"  // the model root only: the engine is in the media module
#include "platform/linux/website_data_folder.h"
#include "support/ascii_text.h"
#include "support/environment.h"

#include <libsoup/soup.h>

namespace zq {

namespace {
constexpr const char* kDesktopEntry = "com.zoqen.ai";
}  // namespace

GtkDesktop::GtkDesktop(SettingsStore& settings)
    : settings_(settings),
      folderChooser_([this]() -> GtkWindow* { return window_ ? GTK_WINDOW(window_->widget()) : nullptr; },
                     kChooseFolderConfirmLabel),
      freeStandingFolderChooser_(nullptr, ""),
      notifications_("Zoqen人工智能", kDesktopEntry),
      badge_(std::string(kDesktopEntry) + ".desktop"),
      // ZQ_AUDIO_SOURCE: a GStreamer source description to dictate from instead of the default
      // input device.
      media_(MediaModule::besideExecutable()),
      textRecognizer_(media_),
      speech_(media_, PocketSphinxSpeechService::kModelRoot,
              [] { return ProcessEnvironment::shared().get("ZQ_AUDIO_SOURCE").value_or(""); }),
      workspace_([this](const std::string& uri) { openExternalURI(uri); }),
      chrome_([this]() -> GtkWindow* { return window_ ? GTK_WINDOW(window_->widget()) : nullptr; },
              [this]() -> WebKitWebView* { return webView_ ? webView_->view() : nullptr; }) {}

HostPlatform GtkDesktop::hostPlatform() {
  return HostPlatform{.desktop = *this,
                      .services = this,
                      .signInCookies = &signInCookies_,
                      .chrome = &chrome_,
                      .webWindows = &webWindows_};
}

void GtkDesktop::setDarkAppearance() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

bool GtkDesktop::prefersDarkAppearance() const {
  // Dark is in effect when the application asks for the dark variant, or when the theme itself is
  // a dark one (chosen by name, e.g. "Adwaita-dark", or GTK_THEME=Adwaita:dark).
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  if (auto forced = ProcessEnvironment::shared().get("GTK_THEME")) name = *forced;
  const std::string lower = asciiLower(name);
  return dark || lower.ends_with("-dark") || lower.ends_with(":dark");
}

MainWindow& GtkDesktop::buildMainWindow() {
  window_ = std::make_unique<GtkMainWindow>(settings_);
  chrome_.attachMainWindow(GTK_WINDOW(window_->widget()), window_->contentBox());
  return *window_;
}

WebView& GtkDesktop::buildWebView(MainWindow& window, WebViewSetup setup) {
  // The first use of the default web context: its site data (sign-in cookies) must be private
  // before WebKit creates or opens it.
  cookieStore_ = protectWebsiteDataFolder(defaultWebsiteDataFolder());
  auto& gtkWindow = static_cast<GtkMainWindow&>(window);
  webView_ = std::make_unique<WebKitWebViewHost>(gtkWindow.contentBox(), std::move(setup));
  return *webView_;
}

void GtkDesktop::purgeWebCaches() {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(hostWebContext());
  // Cookies live in memory unless given a file: with one, sign-ins (the agent service's among
  // them) survive a restart. The file goes beside the default context's other site data
  // ($XDG_DATA_HOME/<prgname>; the default manager reports no base folder of its own), by the
  // link-free path under which it was made private; a store that could not be, is not used.
  if (cookieStore_) {
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookieStore_->c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                                   WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE);
  webkit_website_data_manager_clear(
      manager, types, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
      },
      nullptr);
}

void GtkDesktop::setBridgeOrigin(const std::string& origin) {
  if (webView_) webView_->setBridgeOrigin(origin);
}

void GtkDesktop::quitMainLoop() { gtk_main_quit(); }

void GtkDesktop::openExternalURI(const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        // The outcome is not reported to the page; only collect the error.
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error) && error) g_error_free(error);
      },
      nullptr);
  if (context) g_object_unref(context);
}

void GtkDesktop::fetch(const std::string& url, std::function<std::string(std::string body)> digest,
                       std::function<void(std::optional<std::string> result, std::string error)> done) {
  struct Outcome {
    std::function<void(std::optional<std::string>, std::string)> done;
    std::optional<std::string> result;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->done = std::move(done);
  urlFetcher_.fetch(url, kFetchTimeoutSeconds, "", [outcome, digest = std::move(digest)](FetchResponse response) {
    if (response.error) {
      outcome->error = *response.error;
    } else if (response.status < 200 || response.status >= 300) {
      outcome->error = "HTTP " + std::to_string(response.status);
    } else {
      outcome->result = digest(std::move(response.body));
    }
    // The outcome goes to the main thread; the body stays here and is released with the fetch.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          auto& each = *static_cast<std::shared_ptr<Outcome>*>(data);
          each->done(std::move(each->result), std::move(each->error));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Outcome>(outcome),
        [](gpointer data) { delete static_cast<std::shared_ptr<Outcome>*>(data); });
    g_source_attach(idle, g_main_context_default());
    g_source_unref(idle);
  });
}

void GtkDesktop::showMessage(const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(window_ ? GTK_WINDOW(window_->widget()) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title.c_str());
  // The text may carry an update feed's notes, of any length.
  setDialogText(GTK_MESSAGE_DIALOG(dialog), DialogText::Secondary, text,
                window_ ? GTK_WINDOW(window_->widget()) : nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace zq
