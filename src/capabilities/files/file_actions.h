// The page's file actions: choosing a folder, listing, reading, information, writing, folders,
// renaming, deleting and copying. Each handler runs on the main thread and answers with exactly one
// namespaced reply. The two whole-file reads run on the host's worker pool and reply from there (a
// file on a slow or hung file system must not hold the main thread); the folder chooser replies
// when it closes; every other handler does its file work before it returns.
//
// Handlers with parameters take two objects: `params`, in which the dispatcher has already turned
// the string values of "path", "from" and "to" into absolute paths, and `sentParams`, the object
// as the page sent it. Whether a parameter is missing, blank or empty is judged on `sentParams`;
// the value used is the one in `params`. Either may be a non-object (no parameters); a value of
// another JSON type counts as missing.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zq {

class FolderChooser;
class PageReplies;
class ReplyLifeline;

class FileActions {
 public:
  // The path rule of the data folder (relative paths land in it); applied once more by the
  // Base64 write and the two copies.
  using PathResolver = std::function<std::string(const std::string&)>;
  using Task = std::function<void()>;
  // Hands a task to the worker pool; false when the pool takes no more (the task is dropped).
  using RunInBackground = std::function<bool(Task)>;

  FileActions(PageReplies& replies, FolderChooser& chooser, PathResolver resolvePath, RunInBackground runInBackground);
  ~FileActions();
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // "fs.pickDirectory": replies {"path", "name"} when the chooser closes, or "取消". Nothing is
  // replied once this object is gone, neither by the chooser nor by a read still running.
  void pickDir(const std::string& id);
  // "fs.listDir"
  void listDir(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.readFile": on a worker; only regular files are read.
  void readFile(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.readFileBase64": on a worker; only regular files are read.
  void readFileBase64(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.getInfo"
  void getFileInfo(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.writeFile"
  void writeFile(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.mkdir"
  void makeDirectory(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.renameFile": never replaces an existing item.
  void renameFile(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.deleteFile"
  void deleteFile(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.writeFileBase64"
  void writeFileBase64(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.copyFile": refuses a destination that is the source, holds it, or lies inside it.
  void copyFileNative(const std::string& id, const Json& params, const Json& sentParams);
  // "fs.copyDir": refuses a destination that is the source; never walks into the destination.
  void copyDirNative(const std::string& id, const Json& params, const Json& sentParams);

  static const std::vector<std::string>& defaultCopyExclusions();

 private:
  void reply(const std::string& id, Json data);
  void fail(const std::string& id, const std::string& error);
  // Reads the file at `path` on a worker and replies the data that `encode` makes of its bytes, or
  // the error `failurePrefix` + the description of the failure: of the read, of `encode` (its
  // errno), or of the pool refusing the work.
  void readInBackground(const std::string& id, const std::string& path, const std::string& failurePrefix,
                        std::function<int(std::string bytes, Json& data)> encode);

  PageReplies& replies_;
  FolderChooser& chooser_;
  PathResolver resolvePath_;
  RunInBackground runInBackground_;
  // Pending chooser callbacks and reads reply through it; cut when this object is destroyed.
  std::shared_ptr<ReplyLifeline> lifeline_;
};

}  // namespace zq
