/*
 * Turns a locale into an installed model folder and recognises speech with that model. The service
 * keeps one recogniser for each folder, and each recogniser owns a pool of decoders. Starting a
 * task borrows a decoder and opens an utterance on it; audio is fed in until endAudio, after which
 * the result goes to the handler and the decoder returns to the pool. A decoder serves one task at
 * a time and must have its utterance closed before another task can start on it.
 */
#include "platform/linux/pocketsphinx_speech.h"

#include "platform/linux/gst_audio_capture.h"
#include "support/ascii_text.h"
#include "support/background_workers.h"
#include "support/environment.h"

#include <pocketsphinx.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace zq {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Decoders of one model, reused between tasks (loading one takes most of a second).
class DecoderPool {
 public:
  explicit DecoderPool(std::string folder) : folder_(std::move(folder)) {}
  // Tasks share ownership of the pool, so borrowed decoders are back before this runs and the idle
  // ones are all that remain.
  ~DecoderPool() {
    for (ps_decoder_t* decoder : idle_) ps_free(decoder);
    if (config_) cmd_ln_free_r(config_);
  }

  // The folder's last component names the files: for ".../en-us" it looks for en-us/mdef,
  // en-us.lm.bin and cmudict-en-us.dict inside it.
  bool modelInstalled() const {
    const std::string name = folder_.substr(folder_.rfind('/') + 1);
    return exists(folder_ + "/" + name + "/mdef") && exists(folder_ + "/" + name + ".lm.bin") &&
           exists(folder_ + "/cmudict-" + name + ".dict");
  }

  // Returns an idle decoder or loads a new one, and null if loading fails. The lock is held while
  // loading, so other callers wait; a configuration that failed is tried again on the next call.
  ps_decoder_t* take() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      ps_decoder_t* decoder = idle_.back();
      idle_.pop_back();
      return decoder;
    }
    if (!config_) {
      const std::string name = folder_.substr(folder_.rfind('/') + 1);
      // Built once and used for each decoder of the pool. The sample rate is fixed here, so audio
      // given to appendAudio must be at 16000 Hz.
      config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (folder_ + "/" + name).c_str(), "-lm",
                            (folder_ + "/" + name + ".lm.bin").c_str(), "-dict",
                            (folder_ + "/cmudict-" + name + ".dict").c_str(), "-samprate", "16000", "-logfn",
                            "/dev/null", nullptr);
      if (!config_) return nullptr;
    }
    return ps_init(config_);
  }

  void giveBack(ps_decoder_t* decoder) {
    std::lock_guard<std::mutex> guard(mutex_);
    // With two decoders already idle, a third one given back is freed, which bounds the memory
    // kept after a burst of tasks.
    if (idle_.size() < kKeptIdle) {
      idle_.push_back(decoder);
    } else {
      ps_free(decoder);
    }
  }

 private:
  static constexpr size_t kKeptIdle = 2;
  const std::string folder_;
  std::mutex mutex_;
  cmd_ln_t* config_ = nullptr;
  std::vector<ps_decoder_t*> idle_;
};

// One utterance: audio is decoded as it is appended (on the capture's thread); ending it runs the
// final search on a background worker, which then reports.
class PocketSphinxTask : public RecognitionTask, public std::enable_shared_from_this<PocketSphinxTask> {
 public:
  PocketSphinxTask(std::shared_ptr<DecoderPool> pool, ps_decoder_t* decoder,
                   std::function<void(RecognitionResult)> handler)
      : pool_(std::move(pool)), decoder_(decoder), handler_(std::move(handler)) {}
  ~PocketSphinxTask() override {
    // Reached with a decoder only when the task is dropped without finish having run; the
    // utterance is closed for the next user and the handler isn't called.
    if (decoder_) {
      ps_end_utt(decoder_);
      pool_->giveBack(decoder_);
    }
  }

  void appendAudio(const int16_t* samples, size_t count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ended_ || !decoder_) return;
    // The two FALSE arguments ask for the search to run now, and say that this is a piece and not
    // the whole utterance.
    ps_process_raw(decoder_, samples, count, FALSE, FALSE);
  }

  void endAudio() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A repeated call stops here, so the handler is called at most once.
      if (ended_) return;
      ended_ = true;
    }
    // Keeps the task alive until finish has run, even if the caller lets go of it; the task must
    // therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    // No worker to be had: the final search runs here rather than being lost.
    if (!BackgroundWorkers::shared().post([self] { self->finish(); })) self->finish();
  }

 private:
  void finish() {
    RecognitionResult result;
    result.isFinal = true;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (decoder_ && ps_end_utt(decoder_) >= 0) {
        int32 score = 0;
        const char* hypothesis = ps_get_hyp(decoder_, &score);
        // No hypothesis means nothing was recognised, which gives an empty text and not an error.
        // The text is copied because it belongs to the decoder, which is about to be given back.
        result.bestTranscription = hypothesis ? hypothesis : "";
      } else {
        result.error = "speech recognition failed";
      }
      if (decoder_) pool_->giveBack(decoder_);
      // Stops the destructor from giving the same decoder back a second time.
      decoder_ = nullptr;
    }
    // Called with the mutex released, so the handler may call back into the task without
    // deadlocking.
    handler_(std::move(result));
  }

  std::shared_ptr<DecoderPool> pool_;
  std::mutex mutex_;
  ps_decoder_t* decoder_;
  bool ended_ = false;
  std::function<void(RecognitionResult)> handler_;
};

class PocketSphinxRecognizer : public SpeechRecognizer {
 public:
  explicit PocketSphinxRecognizer(const std::string& folder) : pool_(std::make_shared<DecoderPool>(folder)) {}

  bool isAvailable() override { return pool_->modelInstalled(); }

  std::shared_ptr<RecognitionTask> startTask(std::function<void(RecognitionResult)> handler) override {
    ps_decoder_t* decoder = pool_->take();
    if (!decoder) return nullptr;
    // The utterance is opened before the task exists, so the task can take audio at once; on
    // failure the decoder goes back and the caller gets null.
    if (ps_start_utt(decoder) < 0) {
      pool_->giveBack(decoder);
      return nullptr;
    }
    return std::make_shared<PocketSphinxTask>(pool_, decoder, std::move(handler));
  }

 private:
  std::shared_ptr<DecoderPool> pool_;
};

}  // namespace

PocketSphinxSpeechService::PocketSphinxSpeechService(std::string modelRoot, std::function<std::string()> captureSource)
    : modelRoot_(std::move(modelRoot)), captureSource_(std::move(captureSource)) {}

std::shared_ptr<SpeechRecognizer> PocketSphinxSpeechService::recognizer(const std::string& locale) {
  // The model folder of the locale ("en-us"), else one of the same language ("en-*").
  const std::string wanted = asciiLower(locale);
  // "en-gb" gives "en", and a locale without a hyphen is its own language.
  const std::string language = wanted.substr(0, wanted.find('-'));
  std::string folder;
  // An empty locale would otherwise match the model root itself.
  if (!wanted.empty() && exists(modelRoot_ + "/" + wanted)) {
    folder = modelRoot_ + "/" + wanted;
  } else if (DIR* dir = ::opendir(modelRoot_.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
    // Directory order is arbitrary; sorting makes the choice repeatable, so with en-in and en-us
    // installed, "en-gb" gets en-in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!language.empty() && name.starts_with(language + "-")) {
        folder = modelRoot_ + "/" + name;
        break;
      }
    }
  }
  if (folder.empty()) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  // Keyed by folder and not by locale: if "en-gb" falls back to en-us, both locales share one
  // recogniser and its loaded decoders.
  auto& recognizer = recognizers_[folder];
  if (!recognizer) recognizer = std::make_shared<PocketSphinxRecognizer>(folder);
  return recognizer;
}

std::string PocketSphinxSpeechService::localeFromPOSIX(const std::string& name) {
  // Cuts the encoding and the modifier, so "de_DE@euro" becomes "de-DE" and "C.UTF-8" is treated
  // as "C".
  std::string locale = name.substr(0, name.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
  std::replace(locale.begin(), locale.end(), '_', '-');
  return locale;
}

std::string PocketSphinxSpeechService::defaultLocale() {
  // The first variable that isn't empty decides: LC_ALL=C gives "en-US" even when LANG names
  // German.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = ProcessEnvironment::shared().get(variable);
    if (value && !value->empty()) return localeFromPOSIX(*value);
  }
  return localeFromPOSIX("");
}

std::unique_ptr<AudioCapture> PocketSphinxSpeechService::makeAudioCapture() {
  // Asked anew for each capture, so a changed source applies to the next one; with no callback or
  // an empty answer, GStreamer picks the input.
  std::string source = captureSource_ ? captureSource_() : "";
  return std::make_unique<GstAudioCapture>(source.empty() ? "autoaudiosrc" : source);
}

}  // namespace zq
