/*
 * Carries out the page's legacy messages and answers them with the legacy reply. Short actions
 * work and reply within the call. File actions resolve their path on the calling thread, then do
 * the reading or writing on a worker, and the folder choice is queued on the main thread. Whatever
 * may finish later replies through the shared lifeline, which the destructor cuts, and never
 * through the object itself. addLegacyActions ties the message names to one LegacyActions by
 * reference, so that object must exist for as long as the table can call its handlers.
 */
#include "bridge/legacy_actions.h"

#include "bridge/auto_task_records.h"
#include "capabilities/desktop/link_guard.h"
#include "platform/folder_chooser.h"
#include "support/action_table.h"
#include "support/environment.h"
#include "support/expand_path.h"
#include "support/file_ops.h"
#include "support/json.h"
#include "support/page_replies.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace zq {

// The result is an object in every case, so handlers can look up keys without checking the body's
// type first. The text "a.txt" becomes {"value": "a.txt"}, while a number or an array becomes {}.
Json legacyParameters(const std::optional<Json>& body) {
  if (body && body->is_object()) return *body;
  if (body && body->is_string()) return Json{{"value", body->get<std::string>()}};
  return Json::object();
}

namespace {

// The names of a folder's entries in the order the file system lists them, without those that
// begin with "."; false when the folder cannot be read.
bool visibleEntryNames(const std::string& folder, std::vector<std::string>& names) {
  if (fileops::listFolderNames(folder, names) != 0) return false;
  // For an empty string name[0] is the terminating NUL, so no length check is needed. The names
  // ".git" and "a.txt" leave just "a.txt".
  std::erase_if(names, [](const std::string& name) { return name[0] == '.'; });
  return true;
}

// The path a read or listing names: "path", else "value" (a body sent as a bare string).
std::string pathOrValue(const Json& params) {
  // A "path" that is present but empty still wins: {"path": "", "value": "x"} gives "". With
  // neither key the result is "" too, and the callers resolve that like any other path.
  auto path = jsonString(params, "path");
  if (!path) path = jsonString(params, "value");
  return path.value_or("");
}

}  // namespace

// lifeline_ is built from s_.replies, not from the moved-from argument, which relies on s_ being
// declared before it in the class.
LegacyActions::LegacyActions(Services services)
    : s_(std::move(services)), lifeline_(std::make_shared<ReplyLifeline>(s_.replies)) {}

// Tasks still queued or running share ownership of the lifeline, so it outlives this object and
// they can still ask it after the cut.
LegacyActions::~LegacyActions() { lifeline_->cut(); }

// For answers given while the handler is still running; work that has left the call must use the
// lifeline, because it may outlast this object.
void LegacyActions::reply(const std::string& method, bool success, const std::string& data, const std::string& error) {
  s_.replies.callbackToJS(method, success, data, error);
}

void LegacyActions::selectFolder(const std::string& method) {
  // Queued, so the panel opens after this message has been handled.
  // The panel may close after this object is gone: it answers through the lifeline.
  s_.postToMain([lifeline = lifeline_, &chooser = s_.folderChooser, method] {
    // Checked before the chooser is touched, since the owner may have been destroyed while this
    // task waited in the queue.
    if (!lifeline->alive()) return;
    // The panel's callback takes its own copies of the lifeline and the method name, as the queued
    // task that opened it is finished by the time the user answers. No path arrives at the page as
    // a failure with an empty error text.
    chooser.chooseFolder([lifeline, method](std::optional<std::string> path) {
      if (path) lifeline->callbackToJS(method, true, *path);
      else lifeline->callbackToJS(method, false);
    });
  });
}

void LegacyActions::runFileWork(const std::string& method, std::function<std::string(int)> failure,
                                std::function<void(ReplyLifeline&)> work) {
  // The task captures no `this`, so it can run on after the owner is gone. `failure` is copied,
  // not moved, because the refusal branch below needs it again after the task has been given away.
  auto task = [lifeline = lifeline_, method, failure, work = std::move(work)] {
    try {
      work(*lifeline);
    } catch (const std::exception&) {  // a file too large to hold; nothing may leave a worker
      lifeline->callbackToJS(method, false, "", failure(ENOMEM));
    }
  };
  // A missing pool function counts as a refusal. The work will then not run, so the answer is
  // given here directly: writeFile reports describeError(EAGAIN), while readFile and listFiles
  // ignore the code and use their fixed text.
  if (!s_.runInBackground || !s_.runInBackground(std::move(task))) reply(method, false, "", failure(EAGAIN));
}

void LegacyActions::readFile(const Json& params) {
  // Resolved before the work is handed over, because dataDir may create the folder and belongs to
  // the main thread; the worker sees just the finished path.
  std::string resolved = resolvePagePath(pathOrValue(params), s_.dataDir());
  runFileWork(
      "readFile", [](int) { return std::string("读取失败"); },
      [resolved](ReplyLifeline& out) {
        std::string text;
        // Bytes that are not valid UTF-8 are refused, since the reply carries text and could not
        // return them unchanged.
        if (fileops::readFileBytes(resolved, text) != 0 || !isValidUtf8(text)) {
          out.callbackToJS("readFile", false, "", "读取失败");
          return;
        }
        out.callbackToJS("readFile", true, text);
      });
}

void LegacyActions::writeFile(const Json& params) {
  auto path = jsonString(params, "path");
  auto content = jsonString(params, "content");
  // An empty path is refused but empty content is not: {"path": "a.txt", "content": ""} is a valid
  // request for an empty file.
  if (!path || path->empty() || !content) return reply("writeFile", false, "", "参数不全");
  std::string resolved = resolvePagePath(*path, s_.dataDir());
  runFileWork("writeFile", fileops::describeError, [resolved, content = std::move(*content)](ReplyLifeline& out) {
    // A non-zero result is the error code that describeError turns into text. On success the page
    // gets the resolved path, which may differ from the one it sent.
    if (int err = fileops::writeFileReplacing(resolved, content)) {
      out.callbackToJS("writeFile", false, "", fileops::describeError(err));
      return;
    }
    out.callbackToJS("writeFile", true, resolved);
  });
}

void LegacyActions::listFiles(const Json& params) {
  std::string resolved = resolvePagePath(pathOrValue(params), s_.dataDir());
  runFileWork(
      "listFiles", [](int) { return std::string("失败"); },
      [resolved](ReplyLifeline& out) {
        std::vector<std::string> names;
        if (!visibleEntryNames(resolved, names)) {
          out.callbackToJS("listFiles", false, "", "失败");
          return;
        }
        // Starts as an array, not a default null value, so a folder without visible entries
        // answers "[]".
        Json list = Json::array();
        for (auto& name : names) list.push_back(std::move(name));
        out.callbackToJS("listFiles", true, toCompactJson(list).value_or("[]"));
      });
}

void LegacyActions::getEnvVars() {
  Json object = Json::object();
  for (const auto& [name, value] : ProcessEnvironment::shared().all()) object[name] = value;
  reply("getEnvVars", true, toCompactJson(object).value_or("{}"));
}

void LegacyActions::setEnvVar(const Json& params) {
  auto key = jsonString(params, "key");
  auto value = jsonString(params, "value");
  if (!key || !value) return reply("setEnvVar", false, "", "缺少key/value");
  // The environment cannot hold these: an empty name, "=" in the name, or NUL anywhere.
  if (key->empty() || key->find('=') != std::string::npos || key->find('\0') != std::string::npos ||
      value->find('\0') != std::string::npos || !ProcessEnvironment::shared().set(*key, *value)) {
    return reply("setEnvVar", false, "", "无效的环境变量");
  }
  // For the key "LANG" and the value "C" the page receives "LANG=C".
  reply("setEnvVar", true, *key + "=" + *value);
}

void LegacyActions::openURL(const Json& params) {
  auto url = jsonString(params, "url");
  if (!url) return reply("openURL", false, "", "无效链接");
  // The guard both decides and opens, so nothing else may open the link here. When it declines
  // without a message the error text is empty.
  LinkGuard::Outcome outcome = s_.linkGuard.openExternalGuarded(*url);
  if (outcome.opened) reply("openURL", true, "opened", "");
  else reply("openURL", false, "", outcome.message.value_or(""));
}

void LegacyActions::createAutoTask(const Json& params) {
  // AutoTaskRecords is built over the settings store for this one call, so no task list is kept in
  // this object between messages. Toggle and remove work the same way.
  AutoTaskRecords(s_.settings).create(params);
  reply("createAutoTask", true, "OK");
}

void LegacyActions::toggleAutoTask(const Json& params) {
  AutoTaskRecords(s_.settings).toggle(params);
  reply("toggleAutoTask", true, "OK");
}

void LegacyActions::deleteAutoTask(const Json& params) {
  AutoTaskRecords(s_.settings).remove(params);
  reply("deleteAutoTask", true, "OK");
}

void LegacyActions::appVersion() { reply("appVersion", true, s_.appVersion ? s_.appVersion() : "?"); }

void LegacyActions::oneClickDiagnose() {
  reply("oneClickDiagnose", true, s_.diagnoseReport ? s_.diagnoseReport() : "");
}

void LegacyActions::checkForUpdates() {
  // A missing function and one that returns false get the same answer. "checking" says that a
  // check was started, not what it found.
  if (s_.startUpdateCheck && s_.startUpdateCheck()) reply("checkForUpdates", true, "checking");
  else reply("checkForUpdates", false, "", "当前版本未内置更新器");
}

void addLegacyActions(ActionTable& actions, LegacyActions& legacy) {
  auto& l = legacy;
  using Params = const Json&;
  // The same method serves "openFolderPicker" below; the name is passed in so that the reply
  // carries the one the page called.
  actions.onMessage("selectFolder", [&l](Params) { l.selectFolder("selectFolder"); });
  actions.onMessage("readFile", [&l](Params params) { l.readFile(params); });
  actions.onMessage("writeFile", [&l](Params params) { l.writeFile(params); });
  actions.onMessage("listFiles", [&l](Params params) { l.listFiles(params); });
  actions.onMessage("getEnvVars", [&l](Params) { l.getEnvVars(); });
  actions.onMessage("setEnvVar", [&l](Params params) { l.setEnvVar(params); });
  actions.onMessage("createAutoTask", [&l](Params params) { l.createAutoTask(params); });
  actions.onMessage("toggleAutoTask", [&l](Params params) { l.toggleAutoTask(params); });
  actions.onMessage("deleteAutoTask", [&l](Params params) { l.deleteAutoTask(params); });
  actions.onMessage("oneClickDiagnose", [&l](Params) { l.oneClickDiagnose(); });
  actions.onMessage("openFolderPicker", [&l](Params) { l.selectFolder("openFolderPicker"); });
  actions.onMessage("openURL", [&l](Params params) { l.openURL(params); });
  actions.onMessage("checkForUpdates", [&l](Params) { l.checkForUpdates(); });
  actions.onMessage("appVersion", [&l](Params) { l.appVersion(); });
}

}  // namespace zq
