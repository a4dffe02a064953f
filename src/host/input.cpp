#include "host/flash_host.h"
#include "channel_calls.h"
#include "notifications.h"
#include "protocol/ids.h"

// The host's cursor values are the wire contract's.
namespace cursor = protocol::notification::cursor;
static_assert(FLASH_CURSOR_OTHER == cursor::kOther);
static_assert(FLASH_CURSOR_ARROW == cursor::kArrow);
static_assert(FLASH_CURSOR_HAND == cursor::kHand);

void CFlashHost::ForwardWindowMessage(unsigned int message, unsigned int wParam, long lParam) {
  if (!m_pWindowless) return;
  LRESULT result = 0;
  // Passed on unchanged: no message is filtered and no coordinate translated.
  m_pWindowless->OnWindowMessage(message, wParam, lParam, &result);
  // A windowless control sets the cursor itself while it handles these.
  if (message == WM_SETCURSOR || message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN) {
    UpdateCursor();
  }
}

void CFlashHost::UpdateCursor() {
  // The system cursors are shared objects whose handles never change while the process lives;
  // looking them up once spares a costly call on every mouse message.
  static const HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
  static const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  HCURSOR current = GetCursor();
  long value = FLASH_CURSOR_OTHER;
  if (current == hand) {
    value = FLASH_CURSOR_HAND;
  } else if (current == arrow) {
    value = FLASH_CURSOR_ARROW;
  }
  if (!m_pCallbacks) return;
  CCursorMsg message(value);
  SendNotification(m_pCallbacks, message);
}
