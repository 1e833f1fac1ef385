// The self-test modes that let testers and scripts check the application without a person at
// the screen. Each writes its findings as JSON to a fixed file in /tmp.
#pragma once

#include "support/json.h"

#include <string>

namespace zq {

class AppDelegate;

class SelfTests {
 public:
  explicit SelfTests(AppDelegate& app);

  // --remote-selftest: at launch, instead of the normal start.
  void startRemoteSelfTest();
  // The delayed steps of --qa-selftest, ZQ_UI_EVAL and --remote-selftest-ui.
  void scheduleDelayedSteps();

  void runQASelfTest();
  // --remote-selftest-ui: the settings route (8 s), a click on the remote-connection button
  // (12 s), the phone server's status (15 s) and a scroll to the remote panel (16 s).
  void scheduleRemoteUISteps();
  void runUIEvaluation();

  // The QA script (the body of an async function returning JSON text).
  static const std::string& qaScript();
  // The wrapper around a tester's script file.
  static std::string wrapUIEvalScript(const std::string& fileText);
  // Seconds before the UI evaluation: 14 unless the text parses as a finite number (negative: 0).
  static double parseEvalDelay(const char* text);
  // Writes a self-test file: 0600, through a temporary file moved over the name.
  static void writeResultFile(const std::string& path, const std::string& bytes);

 private:
  void evaluateUIScript();
  AppDelegate& app_;
};

}  // namespace zq
