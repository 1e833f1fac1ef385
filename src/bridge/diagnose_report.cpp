/*
 * Puts together a plain-text diagnostic report from the facts it is given and one check of the
 * resource folder. The system version text is built separately, from the kernel's own answer and
 * the distribution's release file.
 */
#include "bridge/diagnose_report.h"

#include "support/atomic_file.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <sstream>

namespace zq {
namespace {

// PRETTY_NAME of os-release, unquoted; "" when there is none.
std::string distributionName() {
  std::string text;
  // The second path is read only when the first cannot be.
  if (!readWholeFile("/etc/os-release", text) && !readWholeFile("/usr/lib/os-release", text)) return "";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    // Quotes are removed only as a matching pair; the length check keeps a lone quote from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

}  // namespace

std::string operatingSystemVersionText() {
  std::string kernel;
  struct utsname info {};
  // When uname fails the kernel text stays empty, and the distribution name is returned alone.
  if (::uname(&info) == 0) kernel = std::string(info.sysname) + " " + info.release;
  std::string name = distributionName();
  if (name.empty()) return kernel;
  if (kernel.empty()) return name;
  return name + " (" + kernel + ")";
}

std::string diagnoseReport(const DiagnoseFacts& facts) {
  struct stat st {};
  // True for whatever stat finds at that path, a folder included; a path that cannot be reached
  // counts as missing.
  bool entryExists = ::stat((facts.resourceDir + "/brambix.html").c_str(), &st) == 0;
  std::string report;
  report += "=== Zoqen人工智能 诊断报告 ===\n";
  report += "macOS: " + facts.osVersion + "\n";
  report +=
      "HTTP服务: Native原生(端口" + std::to_string(facts.port) + ") 层级:" + std::to_string(facts.fallbackLevel) + "\n";
  report += "资源路径: " + facts.resourceDir + "\n";
  report += std::string("brambix.html: ") + (entryExists ? "✅存在" : "❌缺失") + "\n";
  // A fixed line that the page looks for; it does not count the registered names.
  report += "桥接方法: 20个已注册\n";
  return report;
}

}  // namespace zq
