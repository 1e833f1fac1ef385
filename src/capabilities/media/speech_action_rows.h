// "speech.transcribe", "speech.start" and "speech.stop".
#pragma once

namespace zq {

class ActionTable;
class SpeechDictation;

void addSpeechActions(ActionTable& actions, SpeechDictation& dictation);

}  // namespace zq
