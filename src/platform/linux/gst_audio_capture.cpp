/*
 * Records speech by running a GStreamer pipeline that ends in an appsink. start builds the
 * pipeline, waits until it plays and returns an error text if anything failed; samples then flow
 * on the streaming thread from onNewSample through deliver to the caller's sink. The mutex guards
 * sink_ and pipeline_, which both threads' paths depend on. stop may be called at any time from
 * outside the sink, and start and the destructor use it too.
 */
#include "platform/linux/gst_audio_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

namespace zq {
namespace {

std::optional<std::string> initialiseGStreamer() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  // Initialisation runs once per process and its outcome is kept, so a failure is returned again
  // on later calls.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "GStreamer could not be initialised";
      g_clear_error(&error);
    }
  });
  return failure;
}

// The first message of the type (an error or a warning) the pipeline has posted, if any.
std::optional<std::string> pipelineMessage(GstElement* pipeline, GstMessageType type) {
  GstBus* bus = gst_element_get_bus(pipeline);
  std::optional<std::string> text;
  // The loop goes on after the first match, so the bus holds no older messages of this type
  // afterwards.
  while (GstMessage* message = gst_bus_pop_filtered(bus, type)) {
    if (!text) {
      GError* error = nullptr;
      if (type == GST_MESSAGE_ERROR) gst_message_parse_error(message, &error, nullptr);
      else gst_message_parse_warning(message, &error, nullptr);
      text = error ? error->message : "audio capture failed";
      g_clear_error(&error);
    }
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return text;
}

// autoaudiosrc falls back to a silent test source when no input device opens: that is no capture.
std::optional<std::string> noDeviceFallback(GstElement* pipeline) {
  GstElement* fake = gst_bin_get_by_name(GST_BIN(pipeline), "fake-auto-audio-src");
  if (!fake) return std::nullopt;
  gst_object_unref(fake);
  return pipelineMessage(pipeline, GST_MESSAGE_WARNING).value_or("no audio input device");
}

GstFlowReturn onNewSample(GstAppSink* appsink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // A sample takes two bytes: 640 mapped bytes are 320 samples. The memory is valid only until
      // the unmap below, so the sink must copy what it wants to keep.
      static_cast<GstAudioCapture*>(data)->deliver(reinterpret_cast<const int16_t*>(map.data), map.size / 2);
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

GstAudioCapture::GstAudioCapture(std::string source) : source_(std::move(source)) {}

GstAudioCapture::~GstAudioCapture() { stop(); }

void GstAudioCapture::deliver(const int16_t* samples, size_t count) {
  // The lock is held while the sink runs, so the sink must not call start or stop, which take the
  // same mutex.
  std::lock_guard<std::mutex> guard(mutex_);
  if (sink_ && count) sink_(samples, count);
}

std::optional<std::string> GstAudioCapture::start(SampleSink sink) {
  if (auto failure = initialiseGStreamer()) return failure;
  stop();
  const std::string description = source_ +
                                  " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=" +
                                  std::to_string(kSpeechSampleRate) + " ! appsink name=zqsink sync=true";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can return a pipeline together with an error, so the pipeline is released
  // here as well.
  if (error || !pipeline) {
    std::string text = error ? error->message : "audio capture could not be set up";
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return text;
  }
  GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "zqsink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, this, nullptr);
  gst_object_unref(appsink);
  {
    // Stored before the pipeline plays: samples can arrive before start returns, and stop needs
    // pipeline_ to clean up a failed start.
    std::lock_guard<std::mutex> guard(mutex_);
    sink_ = std::move(sink);
    pipeline_ = pipeline;
  }
  GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // ASYNC means the change is still under way. The wait ends after at most five seconds, and a
  // result that is still ASYNC counts as a timeout below.
  if (result == GST_STATE_CHANGE_ASYNC) {
    result = gst_element_get_state(pipeline, nullptr, nullptr, kStartTimeoutSeconds * GST_SECOND);
  }
  std::optional<std::string> failure = pipelineMessage(pipeline, GST_MESSAGE_ERROR);
  if (!failure && result == GST_STATE_CHANGE_FAILURE) failure = "audio capture could not start";
  if (!failure && result == GST_STATE_CHANGE_ASYNC) failure = "audio capture did not start in time";
  if (!failure) failure = noDeviceFallback(pipeline);
  if (failure) stop();
  return failure;
}

void GstAudioCapture::stop() {
  GstElement* pipeline;
  {
    // The lock covers only the hand-over. Held during the state change, it could block deliver on
    // the streaming thread while that change waits for the thread to end.
    std::lock_guard<std::mutex> guard(mutex_);
    pipeline = pipeline_;
    pipeline_ = nullptr;
  }
  if (!pipeline) return;
  // Joins the streaming thread: no sample is delivered after this.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::lock_guard<std::mutex> guard(mutex_);
  sink_ = nullptr;
}

}  // namespace zq
