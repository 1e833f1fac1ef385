/*
 * Implements the application's browser: a main window with a navigation row, a web view and a
 * status line, plus the popup windows its pages open. Each web view has a Page record in pages_,
 * found by id, which is also the data its signal handlers receive. Clicks, load progress, alerts
 * and close requests go out through events_, and the controller acts through the public methods. A
 * popup leaves pages_ when its window is destroyed, while the main page stays until the
 * destructor. The window is either docked to a parent, whose moves it follows, or centred on its
 * own.
 */
#include "platform/linux/gtk_browser_window.h"

#include "platform/linux/gtk_main_window.h"
#include "platform/linux/gtk_message_view.h"
#include "platform/linux/gtk_web_panel.h"
#include "platform/linux/host_web_context.h"
#include "platform/linux/webkit_page_policies.h"
#include "platform/linux/webkit_ui_delegate.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

namespace zq {
namespace {

constexpr const char* kCSS =
    "entry.zq-address { font-size: 12px; }\n"
    "label.zq-status { font-size: 10px; }\n";

void addStyle(GtkWidget* widget, const char* styleClass) {
  // One provider is built at first use and shared. It is attached to each widget's own style
  // context, so its rules reach only the widgets passed in here.
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCSS, -1, nullptr);
    return provider;
  }();
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, styleClass);
}

// Carries the completion through the asynchronous call. evaluateScript allocates it and
// onEvaluated frees it.
struct Evaluation {
  ScriptCompletion done;
};

// The browser only reads text back from its pages; other results count as no value.
void onEvaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  ScriptResult result;
  if (error) {
    result.error = error->message ? error->message : "script error";
    g_error_free(error);
  } else if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) result.value = Json(std::string(text));
    g_free(text);
  }
  if (value) g_object_unref(value);
  // A script that ran but gave no string ends here with neither a value nor an error, so a caller
  // has to allow for both being absent.
  if (evaluation->done) evaluation->done(result);
}

// Tries the window's own monitor, then the primary one, then the first. A window that is not
// realised has no GdkWindow, and a display need not name a primary monitor. The result is null if
// the display has no monitor at all.
GdkMonitor* monitorOf(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdkWindow = gtk_widget_get_window(window))
    monitor = gdk_display_get_monitor_at_window(display, gdkWindow);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

ScreenRect rectOf(const GdkRectangle& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

}  // namespace

GtkBrowserWindow::GtkBrowserWindow(BrowserWindowEvents& events, const BrowserWindowSetup& setup)
    : events_(events), setup_(setup) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);  // hidden, never destroyed, while the controller lives
  gtk_window_set_title(GTK_WINDOW(window_), setup.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), setup.width, setup.height);
  setMinimumSize(setup.minWidth, setup.minHeight);
  group_ = gtk_window_group_new();
  gtk_window_group_add_window(group_, GTK_WINDOW(window_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

  // A content manager of its own: no script of the host's page, and no message handler, ever
  // reaches a browser page.
  contentManager_ = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  // Lets a page call window.open without a click. The request still goes through onCreate, where
  // the controller can refuse it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", hostWebContext(), "settings", settings,
                                            "user-content-manager", contentManager_, nullptr));
  g_object_unref(settings);
  addPage(kBrowserMainPage, view, nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // buildHeader also creates address_ and spinner_, so it has to run before the spinner is hidden
  // below and before any method that uses either.
  gtk_box_pack_start(GTK_BOX(box), buildHeader(setup), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  status_ = gtk_label_new(setup.initialStatus.c_str());
  gtk_label_set_xalign(GTK_LABEL(status_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(status_), TRUE);
  gtk_widget_set_size_request(status_, -1, 16);
  gtk_widget_set_margin_start(status_, 10);
  gtk_widget_set_margin_end(status_, 10);
  gtk_widget_set_margin_bottom(status_, 4);
  addStyle(status_, "zq-status");
  gtk_style_context_add_class(gtk_widget_get_style_context(status_), "dim-label");
  atk_object_set_accessible_id(gtk_widget_get_accessible(status_), kStatusLineId);
  gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);
  gtk_widget_hide(spinner_);  // shown only while it spins
}

GtkBrowserWindow::~GtkBrowserWindow() {
  // Comes first: a title read or an alert that completes during or after the teardown finds its
  // watch expired and does not touch this object.
  alive_.end();
  cancelLoadTimeout();
  stopFollowingParent();
  // The ids are collected beforehand because the next loop erases entries from pages_.
  std::vector<BrowserPageId> popups;
  for (const auto& [id, page] : pages_) {
    if (page->window) popups.push_back(id);
  }
  for (BrowserPageId id : popups) {
    Page* popup = page(id);
    GtkWidget* window = popup->window;
    // Disconnected before the window is destroyed, so onPopupDestroy does not run and no
    // windowWillClose is sent for popups that go down with the browser.
    g_signal_handlers_disconnect_by_data(window, popup);
    g_signal_handlers_disconnect_by_data(popup->view, popup);
    g_object_unref(popup->view);
    pages_.erase(id);
    gtk_widget_destroy(window);
  }
  // The main page has no window of its own in its record, so the loops above passed it by; its
  // widget goes with window_ below.
  if (Page* main = page(kBrowserMainPage)) {
    g_signal_handlers_disconnect_by_data(main->view, main);
    g_object_unref(main->view);
  }
  pages_.clear();
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(group_);
  g_object_unref(contentManager_);
}

GtkWidget* GtkBrowserWindow::makeButton(const char* icon, const std::string& tip,
                                        void (*clicked)(GtkButton*, gpointer)) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(button, tip.c_str());
  // The button shows only an icon, so the tip also serves as the name that assistive technology
  // reads out.
  atk_object_set_name(gtk_widget_get_accessible(button), tip.c_str());
  gtk_widget_set_size_request(button, 30, 28);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(clicked), this);
  return button;
}

// None of these controls touches the web view. They only report to events_, which leaves the
// decision, such as what to load for the typed address, to the controller.
GtkWidget* GtkBrowserWindow::buildHeader(const BrowserWindowSetup& setup) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 7);
  gtk_widget_set_size_request(row, -1, 46);
  gtk_widget_set_margin_start(row, 10);
  gtk_widget_set_margin_end(row, 10);
  gtk_box_pack_start(
      GTK_BOX(row),
      makeButton("go-previous-symbolic", setup.backTip,
                 [](GtkButton*, gpointer data) { static_cast<GtkBrowserWindow*>(data)->events_.goBack(); }),
      FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(row),
      makeButton("go-next-symbolic", setup.forwardTip,
                 [](GtkButton*, gpointer data) { static_cast<GtkBrowserWindow*>(data)->events_.goForward(); }),
      FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(row),
      makeButton("view-refresh-symbolic", setup.reloadTip,
                 [](GtkButton*, gpointer data) { static_cast<GtkBrowserWindow*>(data)->events_.reloadPage(); }),
      FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(row),
      makeButton("go-home-symbolic", setup.homeTip,
                 [](GtkButton*, gpointer data) { static_cast<GtkBrowserWindow*>(data)->events_.goHome(); }),
      FALSE, FALSE, 0);
  address_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(address_), setup.addressPlaceholder.c_str());
  gtk_widget_set_size_request(address_, 260, -1);
  gtk_widget_set_hexpand(address_, TRUE);
  gtk_widget_set_valign(address_, GTK_ALIGN_CENTER);
  addStyle(address_, "zq-address");
  atk_object_set_accessible_id(gtk_widget_get_accessible(address_), kAddressFieldId);
  g_signal_connect(
      address_, "activate",
      G_CALLBACK(+[](GtkEntry*, gpointer data) { static_cast<GtkBrowserWindow*>(data)->events_.loadAddress(); }), this);
  gtk_box_pack_start(GTK_BOX(row), address_, TRUE, TRUE, 0);
  spinner_ = gtk_spinner_new();
  gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(row), spinner_, FALSE, FALSE, 0);
  return row;
}

// Registers a view under its id and connects its signals. window is null for the main page; a
// popup passes its own toplevel, which adds the signals for showing, closing and destroying it.
GtkBrowserWindow::Page& GtkBrowserWindow::addPage(BrowserPageId id, WebKitWebView* view, GtkWidget* window) {
  auto page = std::make_unique<Page>();
  page->owner = this;
  page->id = id;
  // Takes a reference of our own by sinking the floating one, so the view outlives its container
  // until forgetPopup or the destructor releases it.
  page->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  page->window = window;
  // The handlers keep this raw pointer. The map holds the Page through a unique_ptr, so adding
  // other pages does not move it, but the handlers must be disconnected before the Page is freed.
  Page* p = page.get();
  pages_[id] = std::move(page);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), p);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), p);
  // Before the common answers, whose new-window answer is never a view.
  g_signal_connect(view, "create", G_CALLBACK(onCreate), p);
  g_signal_connect(view, "close", G_CALLBACK(onClose), p);
  // Alerts go to the controller; no file chooser (the page's file input stays empty); confirm,
  // prompt and leaving a page are answered silently.
  WebViewUIHandlers ui;
  // The alert handler captures a watch and the page id instead of the Page pointer, so it does not
  // depend on the record's lifetime.
  auto alive = alive_.watch();
  ui.alert = [this, alive, id](const std::string& message, std::function<void()> done) {
    // A window being torn down leaves the alert to the engine, which closes it with its view.
    if (!alive.expired()) events_.runJavaScriptAlert(id, message, std::move(done));
  };
  connectWebViewUI(view, std::move(ui));
  connectSilentPageAnswers(view);
  if (window) {
    g_signal_connect(view, "ready-to-show", G_CALLBACK(onReadyToShow), p);
    g_signal_connect(window, "delete-event", G_CALLBACK(onPopupDelete), p);
    g_signal_connect(window, "destroy", G_CALLBACK(onPopupDestroy), p);
  }
  return *p;
}

// Null for an id that is unknown or already closed, which callers must expect. The main page is
// the exception: it is added in the constructor and stays until the destructor, so its result is
// used unchecked.
GtkBrowserWindow::Page* GtkBrowserWindow::page(BrowserPageId id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second.get();
}

// ---- Chrome ---------------------------------------------------------------------------------

void GtkBrowserWindow::setTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

std::string GtkBrowserWindow::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return title ? title : "";
}

void GtkBrowserWindow::setAddressText(const std::string& text) {
  gtk_entry_set_text(GTK_ENTRY(address_), text.c_str());
}

std::string GtkBrowserWindow::addressText() const { return gtk_entry_get_text(GTK_ENTRY(address_)); }

void GtkBrowserWindow::setStatusText(const std::string& text) { gtk_label_set_text(GTK_LABEL(status_), text.c_str()); }

void GtkBrowserWindow::setSpinning(bool spinning) {
  if (spinning) {
    gtk_widget_show(spinner_);
    gtk_spinner_start(GTK_SPINNER(spinner_));
  } else {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
  }
}

// ---- The main web view ----------------------------------------------------------------------

void GtkBrowserWindow::loadURL(const std::string& url, double timeoutSeconds) {
  // Removes the limit of an earlier load, so at most one timer runs. The new one is ended by a
  // commit, a finish or a failure of the main page; it limits the wait for an answer, not the
  // whole download. A value of 2.5 seconds gives 2500 ms, and a negative one gives 0.
  cancelLoadTimeout();
  webkit_web_view_load_uri(page(kBrowserMainPage)->view, url.c_str());
  // The engine has no time limit of its own for a server that never answers.
  loadTimeout_ = g_timeout_add(
      static_cast<guint>(std::max(0.0, timeoutSeconds) * 1000),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkBrowserWindow*>(data);
        // Cleared before the event goes out: if didFail leads to loadHTML or loadURL,
        // cancelLoadTimeout must not remove the source that is running now.
        self->loadTimeout_ = 0;
        self->events_.didFail(kBrowserMainPage, {kTimedOut, false});
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkBrowserWindow::cancelLoadTimeout() {
  if (loadTimeout_) g_source_remove(loadTimeout_);
  loadTimeout_ = 0;
}

void GtkBrowserWindow::loadHTML(const std::string& html) {
  // The supplied page replaces whatever was loading, so a time limit still pending for that load
  // must not fire.
  cancelLoadTimeout();
  // Without a base URI, relative links in the supplied page have no site to resolve against.
  webkit_web_view_load_html(page(kBrowserMainPage)->view, html.c_str(), nullptr);
}

void GtkBrowserWindow::goBack() {
  WebKitWebView* view = page(kBrowserMainPage)->view;
  if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
}

void GtkBrowserWindow::goForward() {
  WebKitWebView* view = page(kBrowserMainPage)->view;
  if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

void GtkBrowserWindow::reload() { webkit_web_view_reload(page(kBrowserMainPage)->view); }

std::string GtkBrowserWindow::pageURL(BrowserPageId id) const {
  // A closed page and a view without an address both give an empty string.
  Page* p = page(id);
  const char* uri = p ? webkit_web_view_get_uri(p->view) : nullptr;
  return uri ? uri : "";
}

std::string GtkBrowserWindow::pageTitle(BrowserPageId id) const {
  Page* p = page(id);
  if (!p) return "";
  const char* title = webkit_web_view_get_title(p->view);
  // The engine's title wins when it has one. Otherwise the title that reportFinish read from the
  // document fills the gap until the engine's own arrives.
  return title && *title ? title : p->documentTitle;
}

void GtkBrowserWindow::evaluateScript(BrowserPageId id, const std::string& script, ScriptCompletion done) {
  Page* p = page(id);
  // For a closed page the completion runs before this method returns; otherwise it runs later from
  // the main loop. Callers must cope with both.
  if (!p) {
    ScriptResult gone;
    gone.error = "the page has closed";
    if (done) done(gone);
    return;
  }
  // The length is passed along, so the script is not cut at a null character. onEvaluated becomes
  // the owner of the Evaluation.
  webkit_web_view_evaluate_javascript(p->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, onEvaluated, new Evaluation{std::move(done)});
}

// ---- Page events ----------------------------------------------------------------------------

void GtkBrowserWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<Page*>(data);
  GtkBrowserWindow* self = page->owner;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A new load starts with a clean record, so neither the failure mark nor the title of the
      // previous one carries over.
      page->loadFailed = false;
      page->documentTitle.clear();
      // Makes a title read still under way for the previous load out of date; reportFinish
      // compares this number.
      ++page->loadSerial;
      self->events_.didStartProvisionalNavigation(page->id);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A commit means that content has begun to arrive, so the wait that the limit guards is
      // over. Popups have no such timer.
      if (page->id == kBrowserMainPage) self->cancelLoadTimeout();
      break;
    case WEBKIT_LOAD_FINISHED:
      if (page->id == kBrowserMainPage) self->cancelLoadTimeout();
      // The engine also finishes a load that failed; that one was reported as a failure.
      if (page->loadFailed) page->loadFailed = false;
      else self->reportFinish(*page);
      break;
    default: break;
  }
}

void GtkBrowserWindow::reportFinish(Page& page) {
  // The engine announces a page's title in a message of its own that may come after the finish,
  // so the finish is reported with the title read from the document itself, unless another load
  // of the page has started meanwhile.
  BrowserPageId id = page.id;
  // If load 4 finishes and load 5 starts before the title comes back, 4 no longer equals
  // loadSerial and the finish of load 4 is dropped.
  unsigned serial = page.loadSerial;
  auto alive = alive_.watch();
  evaluateScript(id, "document.title", [this, alive, id, serial](const ScriptResult& result) {
    // Tested before anything else, because looking up the page already needs a living window.
    if (alive.expired()) return;
    Page* finished = this->page(id);
    if (!finished || finished->loadSerial != serial) return;
    // Without a string the title is stored empty and the finish is still reported. It is stored
    // before the event so that pageTitle can return it from within didFinish.
    finished->documentTitle = result.string().value_or("");
    events_.didFinish(id);
  });
}

gboolean GtkBrowserWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* page = static_cast<Page*>(data);
  GtkBrowserWindow* self = page->owner;
  if (page->id == kBrowserMainPage) self->cancelLoadTimeout();
  page->loadFailed = true;
  BrowserLoadError failure;
  failure.description = error && error->message ? error->message : "";
  // Tells a load that was stopped or replaced by another from a real failure, so the controller
  // can treat the two differently.
  failure.cancelled = error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  self->events_.didFail(page->id, failure);
  return TRUE;  // never WebKit's own error page
}

GtkWidget* GtkBrowserWindow::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* page = static_cast<Page*>(data);
  GtkBrowserWindow* self = page->owner;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::optional<std::string> url;
  // A missing or empty address is passed on as no value, so the controller need not test for an
  // empty string.
  if (uri && *uri) url = uri;
  // The controller can call openPopup during this event and return the new id; that page's view
  // then goes back to the engine, which loads the request into it. With no id, or one that is not
  // in pages_, null is returned and no window opens.
  auto popup = self->events_.createWebView(page->id, url);
  Page* made = popup ? self->page(*popup) : nullptr;
  return made ? GTK_WIDGET(made->view) : nullptr;
}

void GtkBrowserWindow::onReadyToShow(WebKitWebView*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  // openPopup shows only the view inside, so the popup's window appears here, once the engine is
  // ready to show it.
  gtk_widget_show(page->window);
  gtk_window_present(GTK_WINDOW(page->window));
}

void GtkBrowserWindow::onClose(WebKitWebView*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->owner->events_.webViewDidClose(page->id);
}

// ---- Windows --------------------------------------------------------------------------------

gboolean GtkBrowserWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkBrowserWindow*>(data);
  // The answer is turned round: TRUE from a delete-event handler keeps the window, while FALSE
  // lets GTK destroy it.
  return self->events_.windowShouldClose(kBrowserMainPage) ? FALSE : TRUE;
}

gboolean GtkBrowserWindow::onPopupDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  return page->owner->events_.windowShouldClose(page->id) ? FALSE : TRUE;
}

void GtkBrowserWindow::onPopupDestroy(GtkWidget*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  // Whatever destroys the popup, the user's close button or closePopup, ends here, so the Page is
  // released in one place.
  page->owner->forgetPopup(page->id);
}

BrowserPageId GtkBrowserWindow::openPopup(BrowserPageId opener, const std::string& title, int width, int height) {
  Page* from = page(opener);
  // If the opener has closed, the main page stands in, so there is a view to relate the new one
  // to.
  if (!from) from = page(kBrowserMainPage);
  // Related: the opener's web process, settings and (bridge-less) content manager, so the page
  // can script its popup and close it again.
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(from->view));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Ids only count up, so a late callback holding the id of a closed popup finds no page rather
  // than a newer popup.
  BrowserPageId id = ++lastPopup_;
  addPage(id, view, window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  return id;
}

void GtkBrowserWindow::closePopup(BrowserPageId id) {
  Page* p = page(id);
  // The main page has no window in its record, so this method cannot close it.
  if (!p || !p->window) return;
  // Later: the page's close request is still being delivered by its web view.
  GtkWidget* window = GTK_WIDGET(g_object_ref(p->window));
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      window);
}

void GtkBrowserWindow::forgetPopup(BrowserPageId id) {
  auto it = pages_.find(id);
  if (it == pages_.end()) return;
  // The record leaves the map at once but lives until the end of this function, because its
  // handlers still have to be disconnected. When windowWillClose goes out, page(id) already finds
  // nothing.
  std::unique_ptr<Page> popup = std::move(it->second);
  pages_.erase(it);
  g_signal_handlers_disconnect_by_data(popup->view, popup.get());
  g_signal_handlers_disconnect_by_data(popup->window, popup.get());
  g_object_unref(popup->view);
  events_.windowWillClose(id);
}

void GtkBrowserWindow::setMinimumSize(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

std::optional<DockingGeometry> GtkBrowserWindow::dockingGeometry(MainWindow& parent) const {
  auto* gtkParent = dynamic_cast<GtkMainWindow*>(&parent);
  // No value means that docking is impossible here: the parent is of another kind, is not
  // realised, or the display does not let clients place windows.
  if (!gtkParent) return std::nullopt;
  // Only X11 lets a client place its windows.
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) return std::nullopt;
  GdkWindow* parentWindow = gtk_widget_get_window(gtkParent->widget());
  if (!parentWindow) return std::nullopt;
  DockingGeometry geometry;
  GdkRectangle frame;
  gdk_window_get_frame_extents(parentWindow, &frame);
  geometry.parent = rectOf(frame);
  // The parent's frame is the fallback. With a monitor, visible becomes its work area, which
  // leaves out panels and docks.
  geometry.visible = geometry.parent;
  if (GdkMonitor* monitor = monitorOf(gtkParent->widget())) {
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    geometry.visible = rectOf(work);
  }
  return geometry;
}

void GtkBrowserWindow::showDocked(MainWindow& parent, const ScreenRect& frame) {
  auto* gtkParent = dynamic_cast<GtkMainWindow*>(&parent);
  // Without a GTK parent there is nothing to attach to, so the window is centred instead.
  if (!gtkParent) {
    showCentred();
    return;
  }
  int x = static_cast<int>(std::lround(frame.x)), y = static_cast<int>(std::lround(frame.y));
  int width = static_cast<int>(std::lround(frame.width)), height = static_cast<int>(std::lround(frame.height));
  // The frame includes the window manager's decorations; the size GTK sets does not.
  int decorationWidth = 0, decorationHeight = 0;
  GdkWindow* own = gtk_widget_get_window(window_);
  // Decorations can only be measured once the window is on screen. Before that they count as 0,
  // and the requested frame size is used unchanged.
  if (own && gtk_widget_get_mapped(window_)) {
    GdkRectangle extents;
    gdk_window_get_frame_extents(own, &extents);
    // Frame extents of 820 x 640 around an inner size of 816 x 610 give decorations of 4 x 30, so
    // a requested frame of 420 x 700 is set as 416 x 670.
    decorationWidth = std::max(0, extents.width - gdk_window_get_width(own));
    decorationHeight = std::max(0, extents.height - gdk_window_get_height(own));
  }
  // GTK accepts only positive sizes, so a frame smaller than its decorations still gives 1.
  width = std::max(1, width - decorationWidth);
  height = std::max(1, height - decorationHeight);
  // The docked frame may be narrower than the window's usual minimum.
  setMinimumSize(std::min(setup_.minWidth, width), std::min(setup_.minHeight, height));
  // As a transient of the parent, the window is kept above it by the window manager.
  gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(gtkParent->widget()));
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  followParent(gtkParent->widget());
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkBrowserWindow::followParent(GtkWidget* parent) {
  // Docking again to the same parent keeps the existing handler; a second one would move the
  // window twice for each step. Only the base position below is taken anew.
  if (parent_ != parent) {
    stopFollowingParent();
    parent_ = GTK_WIDGET(g_object_ref(parent));
    parentHandler_ = g_signal_connect(parent, "configure-event", G_CALLBACK(onParentConfigure), this);
  }
  gtk_window_get_position(GTK_WINDOW(parent_), &parentX_, &parentY_);
}

void GtkBrowserWindow::stopFollowingParent() {
  if (!parent_) return;
  // The handler is removed while our reference still keeps the parent valid; the reference goes
  // after it.
  g_signal_handler_disconnect(parent_, parentHandler_);
  g_object_unref(parent_);
  parent_ = nullptr;
  parentHandler_ = 0;
}

gboolean GtkBrowserWindow::onParentConfigure(GtkWidget* parent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkBrowserWindow*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(parent), &x, &y);
  // A parent going from 100, 80 to 130, 80 gives a shift of 30, 0, so a window at 500, 80 moves to
  // 530, 80. Using the shift instead of a fixed place preserves an offset the user has given the
  // window.
  int dx = x - self->parentX_, dy = y - self->parentY_;
  self->parentX_ = x;
  self->parentY_ = y;
  // The event also comes for a mere resize, where the shift is zero. A hidden window is not moved,
  // but the base position has been updated, so it does not jump by the missed distance later.
  if ((dx || dy) && gtk_widget_get_visible(self->window_)) {
    int bx = 0, by = 0;
    gtk_window_get_position(GTK_WINDOW(self->window_), &bx, &by);
    gtk_window_move(GTK_WINDOW(self->window_), bx + dx, by + dy);
  }
  // FALSE lets the parent's own handling of the event go on.
  return FALSE;
}

void GtkBrowserWindow::showCentred() {
  // Undoes what showDocked set up: the following, the transient parent and the reduced minimum
  // size.
  stopFollowingParent();
  gtk_window_set_transient_for(GTK_WINDOW(window_), nullptr);
  setMinimumSize(setup_.minWidth, setup_.minHeight);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // A window narrowed by docking may still report its old size. The raised values are used only
  // for centring; the restored minimum is what makes the window grow.
  width = std::max(width, setup_.minWidth);
  height = std::max(height, setup_.minHeight);
  if (GdkMonitor* monitor = monitorOf(window_)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // In a work area at 0, 27 of 1920 x 1053, a window of 1000 x 700 is placed at 460, 203.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkBrowserWindow::bringToFront() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkBrowserWindow::hide() { gtk_widget_hide(window_); }

void GtkBrowserWindow::showAlertSheet(const std::string& messageText, const std::string& informativeText,
                                      const std::string& button, std::function<void()> done) {
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, nullptr);
  gtk_window_set_role(GTK_WINDOW(dialog), "zq-browser-alert");
  // A browser closed for good takes its alert along (and the page gets its answer).
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The title and the message are the page's: either may be long.
  auto* message = GTK_MESSAGE_DIALOG(dialog);
  bool inTextView = setDialogText(message, DialogText::Primary, messageText, GTK_WINDOW(window_));
  // The call stands to the left of the || so that it runs even if the first text has already set
  // inTextView.
  inTextView = setDialogText(message, DialogText::Secondary, informativeText, GTK_WINDOW(window_)) || inTextView;
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The button has the focus, as with a short message: Return and Space answer the alert.
  if (inTextView) gtk_widget_grab_focus(ok);
  // Modal for this window's group only: other windows of the application stay usable.
  gtk_window_group_add_window(group_, GTK_WINDOW(dialog));
  // Any response, Escape included, destroys the dialog, and the destroy handler below gives the
  // page its answer.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  // However it ends, the page gets its answer once.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// ---- Factory --------------------------------------------------------------------------------

std::unique_ptr<BrowserWindow> GtkWebWindows::makeBrowserWindow(BrowserWindowEvents& events,
                                                                const BrowserWindowSetup& setup) {
  // The new window stays off screen until showDocked, showCentred or bringToFront is called.
  return std::make_unique<GtkBrowserWindow>(events, setup);
}

std::unique_ptr<WebPanel> GtkWebWindows::openWebPanel(WebPanelSetup setup) {
  return std::make_unique<GtkWebPanel>(std::move(setup));
}

}  // namespace zq
