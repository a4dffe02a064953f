#include "connection.h"
#include "flashclient/flashclient.h"
#include "error.h"
#include "flashclient/detail/launch.h"

#include "protocol/service_frames.h"
#include "protocol/values.h"

namespace flashclient {

Service::Service(ServiceOptions options, ServiceCallbacks callbacks)
    : m_options(std::move(options)), m_callbacks(std::move(callbacks)) {}

// A Poll still on the stack holds its own reference to the connection, so dropping m_connection
// alone would not end the process; Shutdown does.
Service::~Service() {
  if (m_connection) m_connection->Shutdown();
}

Result<std::unique_ptr<Service>> Service::Start(const ServiceOptions& options,
                                                ServiceCallbacks callbacks) {
  std::unique_ptr<Service> service(new Service(options, std::move(callbacks)));
  if (Error failure = service->Restart()) return {nullptr, std::move(failure)};
  return {std::move(service), {}};
}

Error Service::Restart() {
  if (m_connection) {
    m_connection->Shutdown();
    m_connection.reset();
  }
  if (m_options.startTimeout.count() < 0 || m_options.writeTimeout.count() < 0 ||
      m_options.exitTimeout.count() < 0) {
    return detail::Failure(ErrorKind::kInvalidArgument, L"a timeout is negative");
  }
  detail::Launched launched;
  if (Error failure = detail::LaunchService(m_options, launched)) return failure;
  m_connection = std::make_shared<detail::Connection>(std::move(launched), m_options);
  return {};
}

Result<std::unique_ptr<View>> Service::OpenView(ViewCallbacks callbacks,
                                                const OpenOptions& options) {
  auto fail = [&](ErrorKind kind, std::wstring message) -> Result<std::unique_ptr<View>> {
    return {nullptr, detail::Failure(kind, std::move(message))};
  };
  if (!m_connection) return fail(ErrorKind::kServiceLost, L"no service is running");
  if (options.timeout.count() < 0) return fail(ErrorKind::kInvalidArgument, L"negative timeout");
  auto [id, state] = m_connection->AddView(std::move(callbacks));
  // Owned from here: a failure below closes (or forgets) the view again.
  std::unique_ptr<View> view(new View(m_connection, id));
  protocol::Writer payload;
  protocol::Encode(
      protocol::OpenViewPayload{std::u16string(options.channel.begin(), options.channel.end()),
                                options.serverId,
                                options.keepEveryRepaint ? protocol::kOpenKeepEveryRepaint : 0},
      payload);
  state->surface.SetMode(options.keepEveryRepaint ? protocol::SurfaceMode::kRing
                                                  : protocol::SurfaceMode::kTripleBuffer);
  if (payload.failed()) return fail(ErrorKind::kInvalidArgument, L"the channel name is too long");
  if (Error sent = m_connection->Send(protocol::FrameKind::kOpenView, id, payload.bytes())) {
    view->m_closed = true;
    m_connection->ForgetView(id);
    return {nullptr, std::move(sent)};
  }
  const auto& viewState = state;
  PollUntil([&] { return viewState->opened || viewState->ended; }, options.timeout);
  if (state->opened) return {std::move(view), {}};
  if (state->refusal) {
    view->m_closed = true;  // nothing to close in the service
    return {nullptr, *state->refusal};
  }
  if (lost()) {
    view->m_closed = true;
    return fail(ErrorKind::kServiceLost, L"the service was lost while the view opened");
  }
  // Timed out: the view is closed again, in case the service still opens it.
  return fail(ErrorKind::kTimeout, L"the service did not open the view in time");
}

int Service::Poll(Milliseconds timeout) {
  if (!m_connection || timeout.count() < 0) return 0;
  // Held for the call: a callback may restart or destroy the service.
  std::shared_ptr<detail::Connection> connection = m_connection;
  return connection->Poll(timeout, m_callbacks);
}

// Asks done() before the clock, so a condition already met succeeds even with a timeout of 0,
// which otherwise returns without polling. Negative timeouts count as 0.
bool Service::PollUntil(const std::function<bool()>& done, Milliseconds timeout) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(
                                                    0, static_cast<long long>(timeout.count())));
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    // A loss not yet reported is still polled for: it comes after what the service sent
    // before it, and done() may be waiting for either.
    if (now >= deadline || !m_connection || m_connection->ended()) return done();
    // Only the time left is passed on: with 1000 ms in all and 400 gone, this turn may wait 600.
    Poll(Milliseconds(deadline - now));
  }
  return true;
}

bool Service::lost() const noexcept { return !m_connection || m_connection->lost(); }
DWORD Service::processId() const noexcept { return m_connection ? m_connection->processId() : 0; }
// The handle is borrowed from the Connection: callers must not close it or keep it past a Restart.
HANDLE Service::process() const noexcept {
  return m_connection ? m_connection->process() : nullptr;
}

}  // namespace flashclient
