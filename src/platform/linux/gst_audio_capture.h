// Audio capture through GStreamer: a source (the default input device, "autoaudiosrc", unless
// another source description is given) converted to 16 kHz mono 16-bit samples and handed over
// from the pipeline's streaming thread.
#pragma once

#include "platform/speech.h"

#include <mutex>
#include <string>

typedef struct _GstElement GstElement;

namespace zq {

class GstAudioCapture : public AudioCapture {
 public:
  // `source`: a gst-launch description of the source part, e.g. "autoaudiosrc" or
  // "filesrc location=/tmp/a.wav ! wavparse".
  explicit GstAudioCapture(std::string source = "autoaudiosrc");
  ~GstAudioCapture() override;

  std::optional<std::string> start(SampleSink sink) override;
  void stop() override;

  // Time allowed for the pipeline to reach the playing state.
  static constexpr int kStartTimeoutSeconds = 5;

  // For the streaming thread.
  void deliver(const int16_t* samples, size_t count);

 private:
  const std::string source_;
  std::mutex mutex_;
  SampleSink sink_;
  GstElement* pipeline_ = nullptr;
};

}  // namespace zq
