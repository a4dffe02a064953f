// Stand-ins for the video, raw and comparison outputs until their own files are in: each
// refuses to begin, so that a capture asking for one stops before it starts.
#include "compare.h"
#include "video.h"

namespace flashplay {
namespace {

class PendingSink : public CompareSink {
 public:
  explicit PendingSink(const char* option) : m_option(option) {}
  bool Begin(const CaptureFormat&, std::string* error) override {
    *error = std::string(m_option) + " is not available in this build";
    return false;
  }
  bool Add(const Image&, int, double, std::string*) override { return false; }
  bool Finish(double, std::string*) override { return false; }
  void Abandon() override {}
  bool Passed() const override { return false; }
  std::string Summary() const override { return {}; }

 private:
  const char* m_option;
};

}  // namespace

std::unique_ptr<FrameSink> MakeAnimatedPngSink(const std::wstring&) {
  return std::make_unique<PendingSink>("--video");
}
std::unique_ptr<FrameSink> MakeRawSink(const std::wstring&) {
  return std::make_unique<PendingSink>("--raw");
}

}  // namespace flashplay
