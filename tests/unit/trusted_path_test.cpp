// Folders opened one component at a time: the user's own links lead where the kernel would take
// them, another user's links lead nowhere, and folders made on the way are 0700 whatever the umask.
#include "support/trusted_path.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// The folder a descriptor names, as the kernel reports it.
std::string pathOf(int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

TEST(TrustedPath, LinksFollowedAsTheKernelDoesUnlessAnotherUserMadeThem) {
  testing::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(base + "/real/inner");
  ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("real/inner", (base + "/relative").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (base + "/loop").c_str()), 0);
  ASSERT_EQ(::symlink("relative/..", (base + "/up").c_str()), 0);  // ".." of the folder reached
  testing::writeFile(base + "/file", "x");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/theirs").c_str()), 0);
    ASSERT_EQ(::lchown((base + "/theirs").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    int error;
    std::string reached;  // when error is 0
  };
  const Case cases[] = {
      {base + "/real/inner", 0, base + "/real/inner"},
      {base + "/absolute/inner", 0, base + "/real/inner"},
      {base + "/relative", 0, base + "/real/inner"},
      {base + "/up", 0, base + "/real"},
      {base + "/real/inner/../..//./real", 0, base + "/real"},
      {base + "/loop/x", ELOOP, ""},
      {base + "/file/x", ENOTDIR, ""},
      {base + "/missing/x", ENOENT, ""},
      {base + "/theirs/inner", root ? EPERM : ENOENT, ""},
  };
  for (const auto& c : cases) {
    int fd = -1;
    EXPECT_EQ(openTrustedFolder(c.path, fd), c.error) << c.path;
    if (c.error == 0 && fd >= 0) {
      EXPECT_EQ(pathOf(fd), c.reached) << c.path;
    }
    if (fd >= 0) ::close(fd);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1) << c.path;
    }
  }

  // The folder of a file, and the file's name; a path that names no file.
  int fd = -1;
  std::string name;
  ASSERT_EQ(openTrustedParent(base + "/relative/zav.log", fd, name), 0);
  EXPECT_EQ(pathOf(fd), base + "/real/inner");
  EXPECT_EQ(name, "zav.log");
  ::close(fd);
  EXPECT_EQ(openTrustedParent(base + "/real/", fd, name), EISDIR);
  EXPECT_EQ(openTrustedParent("", fd, name), ENOENT);
}

TEST(TrustedPath, FoldersMadeOnTheWayAre0700WhateverTheUmask) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  ASSERT_EQ(::symlink("kept", (dir / "link").c_str()), 0);
  mode_t old = ::umask(0277);
  int fd = -1;
  int error = openTrustedFolder(dir / "link/a/b", fd, {.create = true, .mode = 0700});
  ::umask(old);
  ASSERT_EQ(error, 0) << std::strerror(error);
  ::close(fd);
  EXPECT_EQ(testing::modeOf(dir / "kept"), 0755);
  EXPECT_EQ(testing::modeOf(dir / "kept/a"), 0700);
  EXPECT_EQ(testing::modeOf(dir / "kept/a/b"), 0700);
}

}  // namespace
}  // namespace zq
