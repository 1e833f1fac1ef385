/*
 * Binds the page's speech actions to one dictation, captured by reference, so it must outlive the
 * handlers.
 */
#include "capabilities/media/speech_action_rows.h"

#include "capabilities/media/speech_dictation.h"
#include "support/action_table.h"

namespace zq {

void addSpeechActions(ActionTable& actions, SpeechDictation& dictation) {
  // The seconds pass through unchecked; the dictation clamps them later, so 40 listens for 15.
  actions.onSeconds("speech.transcribe",
                    [&dictation](const std::string& id, double seconds) { dictation.speechTranscribe(id, seconds); });
  actions.onId("speech.start", [&dictation](const std::string& id) { dictation.speechStart(id); });
  actions.onId("speech.stop", [&dictation](const std::string& id) { dictation.speechStop(id); });
}

}  // namespace zq
