// The application bundle: a folder holding bin/<executable>, Resources/ and Info.json. The
// executable finds its bundle from its own resolved path.
#pragma once

#include "support/json.h"

#include <optional>
#include <string>

namespace zq {

class Bundle {
 public:
  // The bundle of the running executable (the entry makes it once).
  static Bundle ofRunningExecutable();
  // A bundle at a folder.
  explicit Bundle(std::string bundlePath);

  const std::string& path() const { return path_; }  // resolved, no trailing slash
  std::string resourcePath() const;                  // "" when the bundle has no Resources folder
  std::string executablePath() const;                // bin/<executable>
  // Values of Info.json; nullopt when missing or not a string.
  std::optional<std::string> infoString(const char* key) const;
  bool hasInfoKey(const char* key) const;
  std::string identifier() const;    // "com.zoqen.ai" when the bundle names none
  std::string shortVersion() const;  // "" when missing

  static constexpr const char* kExecutableName = "Zoqen人工智能";
  static constexpr const char* kFeedKey = "SUFeedURL";

 private:
  std::string path_;
  Json info_ = Json::object();
};

}  // namespace zq
