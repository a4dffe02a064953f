#include "notifications.h"

#include "platform/corvane.h"
#include "protocol/ids.h"

// The host's notification ids are the wire contract's.
namespace notification = protocol::notification;
static_assert(NTF_FRAME_READY == notification::kFrameReady);
static_assert(NTF_FLASH_FSCOMMAND == notification::kFsCommand);
static_assert(NTF_FLASH_CALL == notification::kFlashCall);
static_assert(NTF_FLASH_CURSOR == notification::kCursor);

// Every write is made whatever the earlier ones returned; the result is that of the last.

bool CFrameReadyMsg::Serialize(void* output) {
  WriteSerialize(output, static_cast<unsigned int>(NTF_FRAME_READY));
  return WriteSerialize(output, m_size);
}

bool CFsCommandMsg::Serialize(void* output) {
  WriteSerialize(output, static_cast<unsigned int>(NTF_FLASH_FSCOMMAND));
  WriteSerialize(output, static_cast<const wchar_t*>(m_command));
  return WriteSerialize(output, static_cast<const wchar_t*>(m_args));
}

bool CFlashCallMsg::Serialize(void* output) {
  WriteSerialize(output, static_cast<unsigned int>(NTF_FLASH_CALL));
  return WriteSerialize(output, static_cast<const wchar_t*>(m_request));
}

bool CCursorMsg::Serialize(void* output) {
  WriteSerialize(output, static_cast<unsigned int>(NTF_FLASH_CURSOR));
  return WriteSerialize(output, m_cursor);
}
