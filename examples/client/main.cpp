// A first program of the client SDK: starts the service shipped beside this exe, opens a view,
// plays the movie named on the command line in a transparent 400x300 control and prints what
// its frames showed, checking every call the SDK marks [[nodiscard]].
//
//   myclient.exe samples/overlay.movie
//   10 frames of 400x300; in the last, 18% of the pixels show something
#include <cstdio>
#include <string>

#include "flashclient/flashclient.h"

namespace {

int Failed(const char* what, const flashclient::Error& error) {
  std::fprintf(stderr, "myclient: %s: %ls\n", what, error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: myclient MOVIE\n");
    return 2;
  }
  // The movie's path in the ANSI code page, as argv has it, for the SDK's wide strings.
  std::wstring movie(MAX_PATH * 4, L'\0');
  movie.resize(MultiByteToWideChar(CP_ACP, 0, argv[1], -1, movie.data(),
                                   static_cast<int>(movie.size())));
  if (movie.empty()) return 2;
  movie.pop_back();  // the terminating NUL it counted

  bool lost = false;
  flashclient::ServiceCallbacks serviceEvents;
  serviceEvents.onLost = [&](const flashclient::ServiceLost& why) {
    std::fprintf(stderr, "myclient: the service was lost: %ls\n", why.message.c_str());
    lost = true;
  };
  auto [service, error] = flashclient::Service::Start({}, serviceEvents);
  if (error) return Failed("the service did not start", error);

  int frames = 0, width = 0, height = 0;
  double shown = 0;  // the share of the last frame's pixels that are not fully transparent
  std::wstring movieError;
  flashclient::ViewCallbacks events;
  events.onFrame = [&](const flashclient::FrameView& frame) {
    // The pixels are valid only inside this callback: what is needed is read now.
    if (!frame.pixels || frames == 10) return;
    ++frames;
    width = frame.width;
    height = frame.height;
    std::size_t visible = 0;
    for (int y = 0; y < frame.height; ++y)
      for (int x = 0; x < frame.width; ++x)
        visible += frame.pixels[y * frame.stride + x * 4 + 3] != 0;
    shown = static_cast<double>(visible) / (static_cast<double>(frame.width) * frame.height);
  };
  // The control reports a movie it cannot load as an FSCommand "error".
  events.onFsCommand = [&](std::wstring_view command, std::wstring_view args) {
    if (command == L"error") movieError = args;
  };
  auto [view, refused] = service->OpenView(events);
  if (refused) return Failed("the service opened no view", refused);

  if (flashclient::Error failed = view->Create(400, 300, /*transparent=*/true))
    return Failed("create", failed);
  if (flashclient::Error failed = view->SetMovie(movie))
    return Failed("movie", failed);
  if (flashclient::Error failed = view->Play()) return Failed("play", failed);
  // Poll until ten frames came, the movie failed or the service went, for at most 10 s.
  service->PollUntil([&] { return frames >= 10 || !movieError.empty() || lost; },
                     flashclient::Milliseconds(10000));
  if (lost) return 3;
  if (!movieError.empty()) {
    std::fprintf(stderr, "myclient: the movie failed: %ls\n", movieError.c_str());
    return 5;
  }
  std::printf("%d frames of %dx%d; in the last, %.0f%% of the pixels show something\n", frames,
              width, height, shown * 100);
  return frames > 0 ? 0 : 4;
}
