// A client as the installed README describes it: starts the service shipped beside the exe (or
// argv[1], another flashsvc.exe), opens a view, creates a control and waits for its surface:
// "ok WxH" on success.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flashclient/flashclient.h"

int main(int argc, char** argv) {
  flashclient::ServiceOptions options;
  if (argc > 2) return 2;
  if (argc == 2) {
    const std::string path = argv[1];
    options.servicePath.assign(path.begin(), path.end());
  }
  auto [service, error] = flashclient::Service::Start(options, {});
  if (error) return 3;
  int width = 0, height = 0;
  flashclient::ViewCallbacks events;
  events.onSurfaceSize = [&](int w, int h) {
    width = w;
    height = h;
  };
  auto [view, refused] = service->OpenView(events);
  if (refused) return 4;
  if (view->Create(96, 64, true)) return 6;
  if (!service->PollUntil([&] { return width != 0; }, flashclient::Milliseconds(10000))) return 5;
  std::printf("ok %dx%d\n", width, height);
  return 0;
}
