// The platform services behind the image, speech and desktop actions. A desktop backend that
// offers them hands them over in HostPlatform; the application delegate connects those actions
// only when it does.
#pragma once

namespace zq {

class ImageCodec;
class TextRecognizer;
class SpeechService;
class Workspace;
class ScreenCaptureAccess;
class UrlFetcher;

class PlatformServices {
 public:
  virtual ~PlatformServices() = default;
  // Each object lives as long as the backend.
  virtual ImageCodec& imageCodec() = 0;
  virtual TextRecognizer& textRecognizer() = 0;
  virtual SpeechService& speechService() = 0;
  virtual Workspace& workspace() = 0;
  virtual ScreenCaptureAccess& screenCaptureAccess() = 0;
  virtual UrlFetcher& urlFetcher() = 0;
};

}  // namespace zq
