// The outbound notifications: small messages built on the sender's stack around borrowed
// values and serialised by the channel library during pfnSend.
#pragma once

#include <windows.h>

#include "platform/channel_msg.h"

enum : unsigned int {
  NTF_FRAME_READY = 0x102A,
  NTF_FLASH_FSCOMMAND = 0x1001A,
  NTF_FLASH_CALL = 0x1001B,
  NTF_FLASH_CURSOR = 0x1001C,
};

class CFrameReadyMsg final : public CChannelMsg {
 public:
  explicit CFrameReadyMsg(SIZE size) : m_size(size) {}
  bool Serialize(void* output) override;

  tagSIZE m_size;
};

// The strings are borrowed from the caller (the control's event arguments): never copied or
// freed, and possibly null.
class CFsCommandMsg final : public CChannelMsg {
 public:
  CFsCommandMsg(wchar_t* command, wchar_t* args) : m_command(command), m_args(args) {}
  bool Serialize(void* output) override;

  wchar_t* m_command;
  wchar_t* m_args;
};

class CFlashCallMsg final : public CChannelMsg {
 public:
  explicit CFlashCallMsg(wchar_t* request) : m_request(request) {}
  bool Serialize(void* output) override;

  wchar_t* m_request;
};

class CCursorMsg final : public CChannelMsg {
 public:
  explicit CCursorMsg(long cursor) : m_cursor(cursor) {}
  bool Serialize(void* output) override;

  long m_cursor;
};
