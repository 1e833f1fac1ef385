// Fuzzes the page server's path resolution with whole request texts against a small folder: a
// page, a subfolder, a large file and a link to a folder outside. What may be served is what the
// folder holds, the linked folder's own content included; no request may reach anything else
// (the linked folder's parent, the folder's parent, a sibling folder sharing its name's prefix).
#include "../unit/test_support.h"
#include "pageserver/static_answer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& content) { zq::testing::writeFile(path.string(), content); }

struct Layout {
  zq::testing::TempDir root;
  std::string served;
  std::string linkedTarget;  // real path of the folder the link inside points to
  zq::StaticFolder folder{""};

  Layout() {
    const fs::path r = fs::canonical(root.path());
    served = (r / "res").string();
    fs::create_directories(r / "res" / "sub" / "inner");
    fs::create_directories(r / "outside" / "deep");
    fs::create_directories(r / "res2");
    put(r / "res" / "brambix.html", "<html>page</html>");
    put(r / "res" / "sub" / "page.js", "var inside = 1;");
    put(r / "res" / "big.bin", std::string(zq::StaticFolder::kInlineBodyLimit + 100, 'i'));
    put(r / "outside" / "deep" / "linked.txt", "reached through the folder's own link");
    put(r / "outside" / "secret.txt", "FORBIDDEN-outside");
    put(r / "outside" / "brambix.html", "FORBIDDEN-outside-page");  // a name the folder also holds
    put(r / "outside" / "big.bin", "FORBIDDEN" + std::string(zq::StaticFolder::kInlineBodyLimit + 100, 'o'));
    put(r / "secret.txt", "FORBIDDEN-parent");
    put(r / "res2" / "sibling.txt", "FORBIDDEN-sibling");
    fs::create_symlink(r / "outside" / "deep", r / "res" / "out");
    linkedTarget = (r / "outside" / "deep").string();
    folder = zq::StaticFolder(served);
  }
};

bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Layout layout;
  zq::StaticAnswer answer = layout.folder.answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answer.bytes.find("FORBIDDEN") != std::string::npos) std::abort();
  if (answer.file >= 0) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(answer.file);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) std::abort();
    std::string opened(target, static_cast<size_t>(n));
    if (!within(opened, layout.served) && !within(opened, layout.linkedTarget)) std::abort();
  }
  return 0;
}
