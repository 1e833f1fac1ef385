/*
 * Answers the page's shell requests, with replies tagged by the request's id. A run is parsed and
 * checked against the safety policy on the calling thread, then posted to a worker, which takes a
 * fresh environment, executes the job and replies through Shared. The which and cancel requests do
 * their work on the calling thread. Workers hold shared pointers to Shared and the registry
 * instead of the runner, so the runner can be destroyed while commands are still going.
 */
#include "capabilities/shell/shell_runner.h"

#include "capabilities/shell/shell_execution.h"
#include "capabilities/shell/shell_safety_policy.h"
#include "support/background_workers.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/json.h"
#include "support/page_replies.h"
#include "support/spawn.h"
#include "support/text_escape.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace zq {

// What a worker needs after the runner may be gone: replies are sent only while `replies` is set.
struct ShellRunner::Shared {
  std::mutex mutex;
  // Guarded by the mutex: set by the constructor, cleared by the destructor. It owns nothing, so
  // the PageReplies must outlive the runner.
  PageReplies* replies = nullptr;

  // Returns false when the runner no longer exists.
  bool reply(const std::string& id, std::optional<Json> data, std::optional<std::string> error) {
    // Held across the callback, so the destructor cannot finish while a reply is being sent. The
    // mutex is not recursive: the callback must not destroy the runner or reply through it on the
    // same thread.
    std::lock_guard<std::mutex> guard(mutex);
    if (!replies) return false;
    replies->cb(id, std::move(data), std::move(error));
    return true;
  }
  // A snapshot only, as the runner can go away right afterwards; reply() therefore checks again
  // under the lock.
  bool alive() {
    std::lock_guard<std::mutex> guard(mutex);
    return replies != nullptr;
  }
};

namespace {

// Keeps empty entries: "a::b" gives "a", "" and "b", and an empty path gives one empty entry.
// enrichedPATHFrom drops them.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    out.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

// A null `workers` reaches the registry unchanged, while the runner itself falls back to the
// shared pool. A pool passed in is kept by reference and must outlive the runner.
ShellRunner::ShellRunner(PageReplies& replies, Logger log, std::string executableFolder, std::string dataFolder,
                         size_t outputLimit, BackgroundWorkers* workers)
    : shared_(std::make_shared<Shared>()),
      registry_(std::make_shared<ProcessGroupRegistry>(std::move(dataFolder), Clock::system(),
                                                       ProcessGroupRegistry::SignalSender{},
                                                       ProcessGroupRegistryOptions{{}, std::nullopt, workers})),
      log_(std::move(log)),
      executableFolder_(std::move(executableFolder)),
      outputLimit_(outputLimit),
      workers_(workers ? *workers : BackgroundWorkers::shared()) {
  shared_->replies = &replies;
}

ShellRunner::~ShellRunner() {
  // Workers still running finish their commands but send nothing.
  std::lock_guard<std::mutex> guard(shared_->mutex);
  shared_->replies = nullptr;
}

std::string ShellRunner::enrichedPATHFrom(const std::string& executableFolder,
                                          const std::optional<std::string>& processPath) {
  std::vector<std::string> pieces = {executableFolder, "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                     "/usr/local/sbin"};
  if (processPath) {
    for (auto& piece : splitPath(*processPath)) pieces.push_back(std::move(piece));
  }
  for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) pieces.emplace_back(system);

  std::string out;
  std::set<std::string> seen;
  for (const auto& piece : pieces) {
    // The first occurrence wins, so the order of `pieces` is the search order: with the folder
    // "/app/bin", a process PATH of "/usr/bin::/opt/x" adds "/usr/bin" and "/opt/x" after
    // "/usr/local/sbin", and the later system "/usr/bin" is skipped. Entries are compared as text,
    // so "/bin" and "/bin/" would both stay. An empty entry would make the shell search the
    // working folder.
    if (piece.empty() || !seen.insert(piece).second) continue;
    if (!out.empty()) out += ':';
    out += piece;
  }
  return out;
}

std::string ShellRunner::enrichedPATH() const {
  return enrichedPATHFrom(executableFolder_, ProcessEnvironment::shared().get("PATH"));
}

std::vector<std::string> ShellRunner::spawnEnvStrings() const { return spawnEnvStringsFrom(executableFolder_); }

std::vector<std::string> ShellRunner::spawnEnvStringsFrom(const std::string& executableFolder) {
  // One snapshot under the environment lock, so PATH and the rest come from the same moment.
  auto variables = ProcessEnvironment::shared().all();
  auto path = variables.find("PATH");
  std::optional<std::string> processPath;
  if (path != variables.end()) processPath = path->second;
  variables["PATH"] = enrichedPATHFrom(executableFolder, processPath);
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) out.push_back(name + "=" + value);
  return out;
}

std::optional<double> ShellRunner::effectiveTimeout(const Json& params) {
  auto timeout = jsonNumber(params, "timeout");
  // The negated comparison also catches NaN, which would pass through the clamp. A time-out of 0.5
  // becomes 1, and 7200 becomes 3600.
  if (!timeout || !(*timeout > 0)) return std::nullopt;
  return std::clamp(*timeout, 1.0, 3600.0);
}

std::optional<ShellRunner::CommandLine> ShellRunner::commandLineFrom(const Json& params) {
  auto command = jsonString(params, "command");
  auto args = jsonArray(params, "args");
  if (!command || !args) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& arg : *args) {
    // One argument of another type rejects the whole request; nothing is converted or skipped.
    if (!arg.is_string()) return std::nullopt;
    words.push_back(arg.get<std::string>());
  }
  CommandLine result;
  result.command = *command;
  result.joined = *command;
  // Joined without quoting, so the shell splits and expands the arguments again: "echo" with the
  // single argument "a   b" prints "a b".
  for (const auto& word : words) result.joined += " " + word;
  // "/bin/sh -c LINE ..." runs LINE alone; further arguments are ignored.
  if (*command == "/bin/sh" && words.size() >= 2 && words[0] == "-c") {
    // For "/bin/sh" with "-c", "ls -l", "x" the line is "ls -l", while `joined` stays "/bin/sh -c
    // ls -l x".
    result.line = words[1];
  } else {
    result.line = result.joined;
  }
  return result;
}

void ShellRunner::runShell(const std::string& id, const Json& params) {
  if (registry_->quitting()) {
    shared_->reply(id, std::nullopt, std::string(kShellQuittingError));
    return;
  }
  auto commandLine = commandLineFrom(params);
  if (!commandLine) {
    shared_->reply(id, std::nullopt, std::string("缺少command/args"));
    return;
  }
  // The policy looks at the text the shell will run; the joined form stands in only when that text
  // is empty, as after "-c" with an empty argument.
  const std::string& checked = commandLine->line.empty() ? commandLine->joined : commandLine->line;
  if (auto reason = dangerousCommand(checked)) {
    shared_->reply(id, std::nullopt, "命令被安全策略拦截: " + *reason);
    return;
  }
  // Reached only by lines the policy let through; a refused one is answered above without this log
  // entry.
  if (log_) log_("[Shell] " + escapeForLogLine(commandLine->line));

  ShellJob job;
  job.commandLine = commandLine->line;
  job.command = commandLine->command;
  job.timeoutSeconds = effectiveTimeout(params);
  job.outputLimit = outputLimit_;
  // Local copies for the lambda: naming the members there would capture `this`, which may be gone
  // when the worker starts.
  auto shared = shared_;
  auto registry = registry_;
  // A false result means the task was dropped and will send no reply, so the answer below cannot
  // be a second one.
  bool started = workers_.post(
      [shared, registry, folder = executableFolder_, id, job = std::move(job)]() mutable {
        if (!shared->alive()) return;  // the runner went away before the run started
        // Taken per spawn, so an environment change made before this moment reaches the run.
        job.environment = spawnEnvStringsFrom(folder);
        ShellOutcome outcome = executeShellJob(job, *registry);
        // Error and data exclude each other: a failed outcome sends its text alone, and its exit
        // code and streams are ignored.
        if (outcome.error) {
          shared->reply(id, std::nullopt, *outcome.error);
        } else {
          shared->reply(id, outcome.replyData(), std::nullopt);
        }
      },
      BackgroundWorkers::Kind::Long);
  // No worker for the run (resource exhaustion): reported as a failed start.
  if (!started) shared_->reply(id, std::nullopt, "无法启动 shell: " + std::string(std::strerror(EAGAIN)));
}

void ShellRunner::whichCmd(const std::string& id, const Json& params) {
  auto command = jsonString(params, "command");
  if (!command) {
    shared_->reply(id, std::nullopt, std::string("缺少command"));
    return;
  }
  // Unlike shell.run, the process's own PATH wins; the enriched one only fills in a missing PATH.
  std::map<std::string, std::string> overrides;
  if (!ProcessEnvironment::shared().get("PATH")) overrides["PATH"] = enrichedPATH();

  SpawnRequest request;
  request.program = "/usr/bin/which";
  // The command is a single argument with no shell between, so blanks in it do not split it.
  request.args = {"/usr/bin/which", *command};
  request.environment = ProcessEnvironment::shared().snapshot(overrides);
  PipedSpawn started = spawnWithOutputPipes(std::move(request), PipedStreams::OutOnly);
  if (!started.spawned.ok()) {
    shared_->reply(id, std::nullopt, started.spawned.errorText());
    return;
  }
  // Read to the end before waiting, so a long answer never blocks which on a full pipe.
  OutputPipeReader reader(started.outFd, -1);
  reader.readToEnd();
  reader.close();
  // Collects the ended child. Its exit status is not used: the output alone decides whether the
  // command was found.
  waitForChild(started.spawned.pid);
  const std::string& output = reader.out().bytes;
  // Drops the newline after the path. Output that is not valid UTF-8 counts as not found.
  std::string path = isValidUtf8(output) ? trimWhiteSpace(output) : std::string();
  shared_->reply(id, Json{{"found", !path.empty()}, {"path", path}}, std::nullopt);
}

void ShellRunner::cancelPath(const std::string& id) {
  // Not limited to one run: `id` only names the request to answer.
  registry_->killAllTrackedGroups();
  shared_->reply(id, Json{{"ok", true}}, std::nullopt);
}

}  // namespace zq
