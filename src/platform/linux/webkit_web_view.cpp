/*
 * Hosts one WebKitGTK view and carries messages from its pages to the host. A page's post goes
 * from the shim as a DOM event to the relay in the isolated world kBridgeWorld, which adds the
 * frame's origin and address; handleMessage() has senderAllowed() check both before the host sees
 * the body. loadSerial_ lets a later load supersede a file load still waiting for its content
 * rules, and a timer stops loads that do not commit in time. fileFolder_ bounds navigations,
 * bridge senders and the content rules.
 */
#include "platform/linux/webkit_web_view.h"

#include "platform/linux/host_web_context.h"
#include "platform/page_origin.h"

#include <libsoup/soup.h>

#include <optional>
#include <string_view>

namespace zq {
namespace {

// Carries a completion through WebKit's asynchronous call as its user data; the callback takes
// ownership and frees it.
struct Pending {
  ScriptCompletion done;
};

// Takes over both arguments and releases them. An error gives only its message; a missing value,
// or one without a JSON form, gives a result with neither value nor error.
ScriptResult resultFrom(JSCValue* value, GError* error) {
  ScriptResult result;
  if (error) {
    result.error = error->message ? error->message : "script error";
    g_error_free(error);
    return result;
  }
  if (!value) return result;
  // Undefined leaves the result's value unset, while a script's null is converted and arrives as
  // JSON null.
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      if (auto parsed = parseJson(json)) result.value = std::move(*parsed);
      g_free(json);
    }
    // An exception raised while converting stays inside the context; the value simply has no
    // JSON form then.
    if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
  }
  g_object_unref(value);
  return result;
}

void onEvaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  ScriptResult result = resultFrom(value, error);
  if (pending->done) pending->done(result);
}

void onAsyncCalled(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  ScriptResult result = resultFrom(value, error);
  if (pending->done) pending->done(result);
}

// Runs in the isolated world of every frame: forwards page requests with the frame's real origin
// and address as one text, "origin\naddress" and, when the request has a body, "\n" and the body's
// JSON text (neither an origin nor a serialised address holds a line feed).
std::string relayScript() {
  // A post of {a: 1} arrives with `b` already holding the text {"a":1}, which is passed on as the
  // third line without being parsed. Origin and address are read here rather than from the event,
  // so an event that carries others changes nothing. A name without a registered handler is
  // dropped.
  return R"JS((function(){
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  window.addEventListener('__zqbridgepost', function(e){
    try {
      var d = JSON.parse(String(e.detail));
      var h = handlers[d.n];
      if (!h) return;
      var m = String(self.origin) + '\n' + String(location.href);
      if (typeof d.b === 'string') m += '\n' + d.b;
      h.postMessage(m);
    } catch (err) {}
  }, true);
})();)JS";
}

// Runs in the page's world of every frame: window.webkit.messageHandlers.<name>.postMessage hands
// the body over as JSON text in a DOM event. Frozen, and built from the originals captured before
// any page script runs.
std::string shimScript(const std::vector<std::string>& names) {
  // The names enter the script as a JSON array, so quotes or backslashes in them are escaped and
  // cannot break its syntax.
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  // stringify gives undefined for undefined or a function and throws for a cyclic object; in these
  // cases the message goes out with its name alone. The inner body text is then encoded a second
  // time as part of the event's detail.
  return "(function(){var names=" + list.dump() + R"JS(;
  var dispatch = EventTarget.prototype.dispatchEvent, CE = window.CustomEvent, stringify = JSON.stringify;
  var target = window, handlers = {};
  names.forEach(function(n){
    handlers[n] = Object.freeze({postMessage: function(body){
      var b;
      try { b = stringify(body); } catch (e) { b = undefined; }
      dispatch.call(target, new CE('__zqbridgepost', {detail: stringify(b === undefined ? {n: n} : {n: n, b: b})}));
    }});
  });
  Object.freeze(handlers);
  try {
    Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers: handlers}), writable: false, configurable: false, enumerable: false});
  } catch (e) {}
})();)JS";
}

// Saving, removing and adding use this one id, so a new folder's rules replace the former ones.
constexpr const char* kFileReadFilterId = "zq-file-reads";

// Text that the content-rule syntax reads literally.
std::string ruleLiteral(const std::string& text) {
  std::string out;
  // For example "/a.b/" becomes "/a\.b/"; unescaped, the dot would also match "/axb/". The JSON
  // dump later doubles the backslash for its own syntax.
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Content rules that block every load of a local file (documents, frames, scripts, XHR, fetch)
// except those inside `folder` (all of them when the folder has no file address).
std::string fileReadRules(const std::string& folder) {
  Json rules = Json::array();
  // The order matters: this rule blocks every file address, and the later one lifts the block
  // inside the folder. The other way round, nothing would be lifted.
  rules.push_back({{"trigger", {{"url-filter", "^file:"}}}, {"action", {{"type", "block"}}}});
  // The result is null for a relative path as well, which leaves only the blocking rule. Otherwise
  // it is percent-encoded, as the addresses it is matched against are.
  char* uri = folder.empty() ? nullptr : g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri) {
    std::string prefix = uri;
    g_free(uri);
    // Without the closing slash the folder "/data/app" would also admit "/data/app2".
    if (prefix.back() != '/') prefix += '/';
    rules.push_back({{"trigger", {{"url-filter", "^" + ruleLiteral(prefix)}, {"url-filter-is-case-sensitive", true}}},
                     {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

// What a file load needs once its rules are compiled. `host` may be used only while `alive` has
// not expired, and `serial` tells whether the load is still the latest.
struct FileLoad {
  LifetimeToken::Watcher alive;
  WebKitWebViewHost* host;
  unsigned serial;
  std::string uri;
};

}  // namespace

WebKitWebViewHost::WebKitWebViewHost(GtkWidget* container, WebViewSetup setup) : setup_(std::move(setup)) {
  contentManager_ = webkit_user_content_manager_new();
  for (const auto& script : setup_.userScripts) {
    WebKitUserScript* s = webkit_user_script_new(
        script.source.c_str(),
        script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        script.atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                               : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, s);
    webkit_user_script_unref(s);
  }
  WebKitUserScript* shim =
      webkit_user_script_new(shimScript(setup_.messageNames).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, shim);
  webkit_user_script_unref(shim);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relayScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager_, relay);
  webkit_user_script_unref(relay);

  for (const auto& name : setup_.messageNames) {
    // Registered in the bridge world alone, so the relay can post to the host directly while page
    // scripts have to go through the shim.
    webkit_user_content_manager_register_script_message_handler_in_world(contentManager_, name.c_str(), kBridgeWorld);
    // Each target is allocated on its own, so the pointer given to the signal stays valid when the
    // vector grows.
    targets_.push_back(std::make_unique<MessageTarget>(MessageTarget{this, name}));
    std::string signal = "script-message-received::" + name;
    g_signal_connect(contentManager_, signal.c_str(), G_CALLBACK(onScriptMessage), targets_.back().get());
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // At the file rung the page and its UI frame are files of one folder: let them share an origin.
  // Every local file shares it then, so loadFile() keeps files outside the folder from loading.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", hostWebContext(), "settings", settings,
                                       "user-content-manager", contentManager_, nullptr));
  g_object_unref(settings);
  // A new widget's reference is floating; sinking it makes this object an owner beside the
  // container, and the destructor gives that reference back.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  gtk_box_pack_start(GTK_BOX(container), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
}

WebKitWebViewHost::~WebKitWebViewHost() {
  // Comes first, so that a file load whose rules are still compiling finds the host gone and does
  // not touch it.
  alive_.end();
  // The timer holds a plain pointer to this object and must not fire after it.
  cancelCommitTimeout();
  if (filterStore_) g_object_unref(filterStore_);
  if (view_) g_object_unref(view_);
  if (contentManager_) g_object_unref(contentManager_);
}

void WebKitWebViewHost::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* target = static_cast<MessageTarget*>(data);
  target->host->handleMessage(target->name, result);
}

void WebKitWebViewHost::handleMessage(const std::string& name, WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (!text) return;
  std::string_view message(text);
  size_t originEnd = message.find('\n');
  // Without a first line feed there is no second to look for, and npos carries over.
  size_t addressEnd = originEnd == std::string_view::npos ? originEnd : message.find('\n', originEnd + 1);
  std::optional<Json> body;
  // The first line feed ends the origin and the second the address; further ones would belong to
  // the body. With no body addressEnd is npos, and the large count that results is cut by substr
  // to the rest of the text.
  bool allowed = originEnd != std::string_view::npos &&
                 senderAllowed(message.substr(0, originEnd), message.substr(originEnd + 1, addressEnd - originEnd - 1));
  // The body is parsed only after its sender has been accepted. It stays unset when the message
  // has none, so the host is still told of the post.
  if (allowed && addressEnd != std::string_view::npos) body = parseJson(std::string(message.substr(addressEnd + 1)));
  // `message` points into this text, so it is freed only after the last use of the view.
  g_free(text);
  if (allowed && setup_.onScriptMessage) setup_.onScriptMessage(name, body);
}

// Remembers the last accepted origin and address and skips the full test when both repeat.
// Refusals are not remembered, and loadFile() clears the memory because the answer depends on the
// folder.
bool WebKitWebViewHost::senderAllowed(std::string_view origin, std::string_view documentURL) {
  // A page posts from the same document again and again; the folder test parses its address.
  if (!allowedOrigin_.empty() && origin == allowedOrigin_ && documentURL == allowedAddress_) return true;
  if (!bridgeSenderAllowed(std::string(origin), std::string(documentURL), bridgeOrigin_, fileFolder_)) return false;
  allowedOrigin_ = origin;
  allowedAddress_ = documentURL;
  return true;
}

void WebKitWebViewHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The timer guards only the time until content begins to arrive; a committed page may take as
  // long as it likes to finish.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebKitWebViewHost*>(data)->cancelCommitTimeout();
}

gboolean WebKitWebViewHost::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                         gpointer data) {
  auto* self = static_cast<WebKitWebViewHost*>(data);
  self->cancelCommitTimeout();
  // Started and redirected are the stages before the commit. A failure after it leaves the page in
  // place and gets WebKit's default handling.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return FALSE;
  if (self->setup_.onProvisionalFailure) {
    self->setup_.onProvisionalFailure(uri ? uri : "", error && error->message ? error->message : "");
  }
  return TRUE;  // no WebKit error page: the host decides what to show
}

gboolean WebKitWebViewHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  // New-window requests and responses are decided elsewhere.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* self = static_cast<WebKitWebViewHost*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // FALSE leaves an allowed navigation to WebKit's default, which goes on with it. A request
  // without an address is judged as an empty one.
  if (navigationAllowed(uri ? uri : "", self->bridgeOrigin_, self->fileFolder_)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebKitWebViewHost::armCommitTimeout() {
  // Dropping the former timer keeps at most one per host, counted from the latest load.
  cancelCommitTimeout();
  commitTimeout_ = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebKitWebViewHost*>(data);
        // Cleared before the load is stopped: the stop ends in onLoadFailed(), whose
        // cancelCommitTimeout() would otherwise remove a source that is already finishing.
        self->commitTimeout_ = 0;
        webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitWebViewHost::cancelCommitTimeout() {
  if (commitTimeout_) g_source_remove(commitTimeout_);
  commitTimeout_ = 0;
}

void WebKitWebViewHost::evaluateScript(const std::string& script, ScriptCompletion done) {
  // Without a completion nobody reads the result: no callback, so none is made.
  Pending* pending = done ? new Pending{std::move(done)} : nullptr;
  // `pending` is null exactly when no callback is given, so nothing is left to free.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, pending ? onEvaluated : nullptr, pending);
}

// `body` is the body of a function, so it may use return and await; a returned promise is settled
// before the completion gets its result. The record is made even for an empty completion, since
// onAsyncCalled() frees it and tests for that.
void WebKitWebViewHost::callAsyncFunction(const std::string& body, ScriptCompletion done) {
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, onAsyncCalled, new Pending{std::move(done)});
}

void WebKitWebViewHost::loadURL(const std::string& url) {
  // Makes a file load that still waits for its rules step aside when they are ready.
  ++loadSerial_;
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  // Null for an address that is not HTTP, which has no headers to set.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
  armCommitTimeout();
}

void WebKitWebViewHost::loadHTML(const std::string& html) {
  ++loadSerial_;
  // A timer left from an earlier load would stop this one. None is armed here, as the content is
  // already at hand.
  cancelCommitTimeout();
  // Without a base address the document's address is about:blank.
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void WebKitWebViewHost::loadFile(const std::string& path, const std::string& readAccessFolder) {
  cancelCommitTimeout();
  // Set before the page loads, because onDecidePolicy() judges the navigation to it by this
  // folder.
  fileFolder_ = readAccessFolder;
  // An address accepted under the former folder may lie outside the new one.
  allowedOrigin_.clear();
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // The conversion needs an absolute path; with a relative one nothing is loaded.
  if (!uri) return;
  // Owned by the pending save and freed in onFileFilterSaved(). The serial is raised here, so an
  // earlier file load still compiling is superseded.
  auto* load = new FileLoad{alive_.watch(), this, ++loadSerial_, uri};
  g_free(uri);
  // The content rules are compiled before the page loads, so no file outside the folder is ever
  // read by it.
  std::string rules = fileReadRules(readAccessFolder);
  // The store is opened at the first file load and kept for later ones, in a cache folder named
  // after the program.
  if (!filterStore_) {
    char* folder =
        g_build_filename(g_get_user_cache_dir(), g_get_prgname() ? g_get_prgname() : "zq", "ContentFilters", nullptr);
    filterStore_ = webkit_user_content_filter_store_new(folder);
    g_free(folder);
  }
  // The bytes are a copy, so `rules` may go out of scope while the save is still running.
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(filterStore_, kFileReadFilterId, source, nullptr, onFileFilterSaved, load);
  g_bytes_unref(source);
}

void WebKitWebViewHost::onFileFilterSaved(GObject* store, GAsyncResult* res, gpointer data) {
  std::unique_ptr<FileLoad> load(static_cast<FileLoad*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), res, &error);
  // The order of the tests matters: `host` may be read only once the watcher has shown that it
  // still exists.
  if (load->alive.expired() || load->serial != load->host->loadSerial_) {
    // The view is gone, or a later load has taken over.
  } else {
    WebKitWebViewHost* self = load->host;
    if (filter) {
      // The rules of the previous folder go first; otherwise both sets would be in force.
      webkit_user_content_manager_remove_filter_by_id(self->contentManager_, kFileReadFilterId);
      webkit_user_content_manager_add_filter(self->contentManager_, filter);
    } else {
      // Navigations and the bridge stay bounded by the folder; only the page's own reads are not.
      g_warning("file read rules not compiled: %s", error && error->message ? error->message : "unknown error");
    }
    webkit_web_view_load_uri(self->view_, load->uri.c_str());
    // Armed only now, so the time spent compiling the rules does not count against the page.
    self->armCommitTimeout();
  }
  // The content manager keeps its own reference to an added filter; this one came with the save.
  if (filter) webkit_user_content_filter_unref(filter);
  if (error) g_error_free(error);
}

std::string WebKitWebViewHost::currentURL() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

}  // namespace zq
