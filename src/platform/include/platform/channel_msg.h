// The interface of every outbound message: the channel library calls Serialize during pfnSend.
#pragma once

class CChannelMsg {
 public:
  // Writes the id and then the payload values into the channel's output stream.
  virtual bool Serialize(void* output) = 0;
  virtual ~CChannelMsg() = default;

 protected:
  CChannelMsg() = default;
  CChannelMsg(const CChannelMsg&) = default;
  CChannelMsg& operator=(const CChannelMsg&) = default;
};
