/*
 * Carries out the page's file requests and turns their results into JSON replies. Handlers take
 * their parameters through stringParam or copyEnds, make a path with expandPath or the injected
 * resolvePath_, work through helpers that mostly return 0 or an error number, and end in reply or
 * fail. Whole-file reads and the folder chooser finish later, so they answer through the shared
 * ReplyLifeline, which the destructor cuts.
 */
#include "capabilities/files/file_actions.h"

#include "capabilities/files/folder_copy.h"
#include "platform/folder_chooser.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/expand_path.h"
#include "support/file_ops.h"
#include "support/graphemes.h"
#include "support/json.h"
#include "support/page_replies.h"
#include "support/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zq {
namespace {

using namespace fileops;

// Folders the page asks for get the usual mode less the umask, as mkdir -p gives them.
constexpr FolderOptions kPageFolders{.mode = 0777};

// A string parameter: present only when the page sent a string under `key`; its value is the
// dispatcher's rewritten form when there is one.
std::optional<std::string> stringParam(const Json& params, const Json& sentParams, const char* key) {
  // Presence is judged on the sent object and the value taken from the rewritten one. Sent "a.txt"
  // with "/data/a.txt" in params gives "/data/a.txt"; a number in the sent object gives nullopt
  // even if params holds a string.
  auto sent = jsonString(sentParams, key);
  if (!sent) return std::nullopt;
  return jsonString(params, key).value_or(*sent);
}

// The two ends of a copy; nullopt unless both were sent as non-empty strings.
struct CopyEnds {
  std::string from, to;
};
std::optional<CopyEnds> copyEnds(const Json& params, const Json& sentParams) {
  auto from = stringParam(params, sentParams, "from");
  auto to = stringParam(params, sentParams, "to");
  // Emptiness is tested on the sent strings, because a rewritten value may no longer be empty. The
  // dereferences rely on the tests before them: from and to exist only when both keys were sent as
  // strings.
  if (!from || !to || jsonString(sentParams, "from")->empty() || jsonString(sentParams, "to")->empty()) {
    return std::nullopt;
  }
  return CopyEnds{*from, *to};
}

// Names and paths from the file system may hold any bytes; replies carry valid text.
Json text(const std::string& bytes) { return sanitizeUtf8(bytes); }

// Seconds since 1970 with the fraction; the integer 0 stands for "not available".
Json seconds(const struct timespec& time) {
  // For example, 10 s and 500000000 ns give 10.5.
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

Json creationSeconds(const std::string& path) {
  struct statx info {};
  // The call can succeed on a file system that records no creation time; only the STATX_BTIME bit
  // in the returned mask shows that the field was filled. Links are not followed, to match the
  // lstat used for the other dates.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) {
    return 0;
  }
  return static_cast<double>(info.stx_btime.tv_sec) + static_cast<double>(info.stx_btime.tv_nsec) / 1e9;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder; a dangling link or an
  // unreachable path gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileActions::FileActions(PageReplies& replies, FolderChooser& chooser, PathResolver resolvePath,
                         RunInBackground runInBackground)
    : replies_(replies),
      chooser_(chooser),
      resolvePath_(std::move(resolvePath)),
      runInBackground_(std::move(runInBackground)),
      lifeline_(std::make_shared<ReplyLifeline>(replies)) {}

// Callbacks still pending share ownership of the lifeline, not of this object, so they may run
// after this and then reply nothing.
FileActions::~FileActions() { lifeline_->cut(); }

const std::vector<std::string>& FileActions::defaultCopyExclusions() {
  static const std::vector<std::string> names = {"node_modules", ".git", "build_backups", "backups"};
  return names;
}

void FileActions::reply(const std::string& id, Json data) { replies_.cb(id, std::move(data)); }

void FileActions::fail(const std::string& id, const std::string& error) { replies_.cb(id, std::nullopt, error); }

void FileActions::pickDir(const std::string& id) {
  // Holds the lifeline instead of this object, which may be gone when the chooser closes.
  chooser_.chooseFolder([lifeline = lifeline_, id](std::optional<std::string> folder) {
    // An empty path is treated like a cancelled choice.
    if (!folder || folder->empty()) return lifeline->cb(id, std::nullopt, "取消");
    lifeline->cb(id, Json{{"path", text(*folder)}, {"name", text(lastPathComponent(*folder))}});
  });
}

void FileActions::readInBackground(const std::string& id, const std::string& path, const std::string& failurePrefix,
                                   std::function<int(std::string bytes, Json& data)> encode) {
  // The task owns copies of what it uses and never touches this object, which may be destroyed
  // while the worker is still reading.
  auto task = [lifeline = lifeline_, id, path, failurePrefix, encode = std::move(encode)] {
    int err = 0;
    try {
      std::string bytes;
      Json data;
      err = readFileBytes(path, bytes);
      // The encoder runs only after a complete read, so the first error is the one reported. It
      // takes over the bytes, which avoids a second copy of a large file.
      if (!err) err = encode(std::move(bytes), data);
      if (!err) return lifeline->cb(id, std::move(data));
    } catch (const std::exception&) {  // too large to hold or encode; nothing may leave a worker
      err = ENOMEM;
    }
    lifeline->cb(id, std::nullopt, failurePrefix + describeError(err));
  };
  // A missing runner and a refused task get the same answer. A refused task is dropped and will
  // never reply, so the reply has to come from here.
  if (!runInBackground_ || !runInBackground_(std::move(task))) fail(id, failurePrefix + describeError(EAGAIN));
}

void FileActions::listDir(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  if (!path) return fail(id, "缺少path");
  std::string dir = expandPath(*path);
  std::vector<std::string> names;
  if (int err = listFolderNames(dir, names)) return fail(id, describeError(err));
  Json files = Json::array();
  for (const auto& name : names) {
    std::string entryPath = joinPath(dir, name);
    struct stat own {};
    // lstat describes the entry itself while isFolder follows links: a link to a folder is listed
    // as a directory with the link's own size and date. An entry that vanished after the listing
    // stays in the reply with zeros.
    bool haveAttributes = ::lstat(entryPath.c_str(), &own) == 0;
    files.push_back(Json{{"name", text(name)},
                         {"isDirectory", isFolder(entryPath)},
                         {"path", text(entryPath)},
                         {"size", haveAttributes ? static_cast<std::int64_t>(own.st_size) : 0},
                         {"modified", haveAttributes ? seconds(own.st_mtim) : Json(0)}});
  }
  // Taken before the list is moved into the reply, since a moved-from array no longer gives the
  // count.
  std::size_t count = files.size();
  reply(id, Json{{"path", text(dir)}, {"files", std::move(files)}, {"count", count}});
}

void FileActions::readFile(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  if (!path) return fail(id, "缺少path");
  std::string p = expandPath(*path);
  readInBackground(id, p, "读取失败: ", [p](std::string content, Json& data) {
    // The error number goes back to readInBackground, which puts the failure prefix before its
    // description.
    if (!isValidUtf8(content)) return EILSEQ;
    // The size counts graphemes, not bytes: "e" followed by a combining acute accent is 3 bytes
    // and counts as 1. It is computed before the content is moved away.
    std::size_t size = graphemeCount(content);
    data = Json{{"content", std::move(content)}, {"path", text(p)}, {"size", size}};
    return 0;
  });
}

void FileActions::readFileBase64(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  // The blank test looks at the text as sent, because the dispatcher may have made an absolute
  // path of it.
  if (!path || isBlank(*jsonString(sentParams, "path"))) return fail(id, "缺少path");
  std::string p = expandPath(*path);
  readInBackground(id, p, "读取图片失败: ", [p](std::string bytes, Json& data) {
    // "bytes" is the size of the file, not of the encoded text: a 3-byte file gives 3 with 4
    // characters of content.
    data = Json{{"success", true}, {"path", text(p)}, {"bytes", bytes.size()}, {"content", base64Encode(bytes)}};
    return 0;
  });
}

void FileActions::getFileInfo(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  if (!path) return fail(id, "缺少path");
  std::string p = expandPath(*path);
  struct stat target {};
  // This stat follows links, so a link whose target is gone is answered as not existing, although
  // the link itself is there. "isDirectory" below also describes the target.
  if (::stat(p.c_str(), &target) != 0) return fail(id, "文件不存在");
  // Size and dates describe the item itself, a link not followed.
  struct stat own {};
  bool haveAttributes = ::lstat(p.c_str(), &own) == 0;
  reply(id, Json{{"path", text(p)},
                 {"isDirectory", S_ISDIR(target.st_mode)},
                 {"size", haveAttributes ? static_cast<std::int64_t>(own.st_size) : 0},
                 {"created", haveAttributes ? creationSeconds(p) : Json(0)},
                 {"modified", haveAttributes ? seconds(own.st_mtim) : Json(0)}});
}

void FileActions::writeFile(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  auto content = stringParam(params, sentParams, "content");
  if (!path || !content) return fail(id, "缺少path/content");
  std::string p = expandPath(*path);
  std::string folder = parentPath(p);
  // An empty parent leaves no folder to create.
  if (!folder.empty()) {
    if (int err = createFolders(folder, kPageFolders)) return fail(id, "写入失败: " + describeError(err));
  }
  if (int err = writeFileReplacing(p, *content)) return fail(id, "写入失败: " + describeError(err));
  // As in readFile, the size is in graphemes, while writeFileBase64 reports bytes.
  reply(id, Json{{"success", true}, {"path", text(p)}, {"size", graphemeCount(*content)}});
}

void FileActions::makeDirectory(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  if (!path || isBlank(*jsonString(sentParams, "path"))) return fail(id, "缺少path");
  std::string p = expandPath(*path);
  if (int err = createFolders(p, kPageFolders)) return fail(id, "创建目录失败: " + describeError(err));
  // Success of createFolders is not taken as proof: the path is looked up again, so the fixed
  // "isDirectory" of the reply rests on a check.
  if (!isFolder(p)) return fail(id, "目录创建后仍不可用: " + sanitizeUtf8(p));
  reply(id, Json{{"success", true}, {"path", text(p)}, {"isDirectory", true}});
}

void FileActions::renameFile(const std::string& id, const Json& params, const Json& sentParams) {
  auto from = stringParam(params, sentParams, "from");
  auto to = stringParam(params, sentParams, "to");
  if (!from || !to) return fail(id, "缺少from/to");
  std::string f = expandPath(*from);
  std::string t = expandPath(*to);
  if (int err = moveItemNoReplace(f, t)) return fail(id, describeError(err));
  reply(id, Json{{"success", true}, {"from", text(f)}, {"to", text(t)}});
}

void FileActions::deleteFile(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  if (!path) return fail(id, "缺少path");
  std::string p = expandPath(*path);
  if (int err = removeItem(p)) return fail(id, describeError(err));
  reply(id, Json{{"success", true}, {"path", text(p)}});
}

void FileActions::writeFileBase64(const std::string& id, const Json& params, const Json& sentParams) {
  auto path = stringParam(params, sentParams, "path");
  // Tested before resolving, because resolvePath_ may turn an empty text into a path that is not
  // empty.
  if (!path || jsonString(sentParams, "path")->empty()) return fail(id, "缺少 path/content");
  std::string p = resolvePath_(*path);
  auto content = stringParam(params, sentParams, "content");
  if (!content) return fail(id, "缺少 path/content");
  auto bytes = base64Decode(*content, Base64Input::SkipUnknown);
  if (!bytes) return fail(id, "base64 解码失败");
  std::string folder = parentPath(p);
  if (!folder.empty()) createFolders(folder, kPageFolders);  // a failure shows in the write below
  if (int err = writeFileReplacing(p, *bytes)) return fail(id, describeError(err));
  reply(id, Json{{"success", true}, {"path", text(p)}, {"bytes", bytes->size()}});
}

void FileActions::copyFileNative(const std::string& id, const Json& params, const Json& sentParams) {
  auto ends = copyEnds(params, sentParams);
  if (!ends) return fail(id, "缺少 from/to");
  std::string src = resolvePath_(ends->from);
  std::string dst = resolvePath_(ends->to);
  // The old destination is removed before the copy: that must never take the source with it
  // (the same item, a folder holding it, the folder a source link points at), and a folder is
  // never copied into itself.
  std::string sourceItem = canonicalPath(src, false);
  // sourceItem names the source itself even when it is a link, and sourceTarget what the link
  // leads to. Both are needed: removing the destination could take away either.
  std::string sourceTarget = canonicalPath(src, true);
  std::string destinationItem = canonicalPath(dst, false);
  struct stat srcStat {};
  struct stat dstStat {};
  // The inode comparison finds one item reached by two paths whose texts differ. Regular files are
  // left out because two hard links share an inode, and removing the destination's name leaves the
  // data under the source's. If either lstat fails, the result is false.
  bool sameInode = ::lstat(src.c_str(), &srcStat) == 0 && ::lstat(dst.c_str(), &dstStat) == 0 &&
                   !S_ISREG(dstStat.st_mode) && srcStat.st_dev == dstStat.st_dev && srcStat.st_ino == dstStat.st_ino;
  // With source "/a/b" and destination "/a", the source lies inside what would be removed, so the
  // first path test refuses. With source "/a" and destination "/a/b", the last test refuses, since
  // the folder would be copied into itself.
  if (sameInode || isSameOrInside(sourceItem, destinationItem) || isSameOrInside(sourceTarget, destinationItem) ||
      isSameOrInside(destinationItem, sourceTarget)) {
    return fail(id, "源与目标路径重叠");
  }
  // A missing source fails the copy below; find that out before the destination is removed.
  if (::lstat(src.c_str(), &srcStat) != 0) return fail(id, describeError(errno));
  std::string folder = parentPath(dst);
  if (!folder.empty()) createFolders(folder, kPageFolders);
  // A destination that does not exist yet is the usual case, so this result is not looked at; the
  // reply depends on copyItem.
  removeItem(dst);
  if (int err = copyItem(src, dst)) return fail(id, describeError(err));
  reply(id, Json{{"success", true}, {"path", text(dst)}});
}

void FileActions::copyDirNative(const std::string& id, const Json& params, const Json& sentParams) {
  auto ends = copyEnds(params, sentParams);
  if (!ends) return fail(id, "缺少 from/to");
  std::string src = resolvePath_(ends->from);
  std::string dst = resolvePath_(ends->to);
  // A copy, so that the page's list can replace it without changing the shared defaults.
  std::vector<std::string> excluded = defaultCopyExclusions();
  // The page's list replaces the defaults instead of adding to them, and only when it holds
  // nothing but strings. ["dist"] excludes "dist" alone and lets ".git" through, [] excludes
  // nothing, and ["dist", 1] leaves the defaults in force.
  if (auto list = jsonArray(params, "exclude")) {
    bool allStrings = true;
    for (const auto& item : *list) allStrings = allStrings && item.is_string();
    if (allStrings) {
      excluded.clear();
      for (const auto& item : *list) excluded.push_back(item.get<std::string>());
    }
  }
  // Copying a folder onto itself would remove each file before copying it.
  if (canonicalPath(src, true) == canonicalPath(dst, true)) return fail(id, "源与目标路径重叠");
  createFolders(dst, kPageFolders);  // a failure shows as entries that could not be copied
  // The destination is not removed first, and one inside the source is let through, unlike in
  // copyFileNative; that relies on copyFolderTree not walking into it. From here on only a null
  // result is answered as an error, so a successful reply can still count fewer files than the
  // source holds.
  auto counts = copyFolderTree(src, dst, excluded);
  if (!counts) return fail(id, "无法读取源目录");
  reply(id, Json{{"success", true},
                 {"path", text(dst)},
                 {"files", counts->files},
                 {"bytes", counts->bytes},
                 {"skippedDirs", counts->skippedDirs}});
}

}  // namespace zq
