// Plays the channel library's side of one host: a callback table whose calls are recorded in
// order, with each sent message serialised into a recording stream during pfnSend.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/channel_msg.h"
#include "platform/corvane.h"
#include "support/fake_channel.h"

namespace fake {

struct Event {
  enum Type { CreateFailed, Send, SurfaceResized, FramePainted } type = CreateFailed;
  std::vector<Value> writes;  // Send: what Serialize wrote
  bool serializeResult = false;
  int a = 0, b = 0, c = 0, d = 0;  // SurfaceResized: a, b; FramePainted: the rectangle
  unsigned int bitmap = 0;

  static Event Of(Type type) {
    Event e;
    e.type = type;
    return e;
  }
};

class ChannelRecorder {
 public:
  ChannelRecorder() {
    m_table.pfnOnCreateFailed = &OnCreateFailed;
    m_table.pfnSend = &OnSend;
    m_table.pfnOnSurfaceResized = &OnSurfaceResized;
    m_table.pfnOnFramePainted = &OnFramePainted;
    m_table.pContext = this;
  }
  ChannelRecorder(const ChannelRecorder&) = delete;
  ChannelRecorder& operator=(const ChannelRecorder&) = delete;

  tagChannelCallbacks* table() { return &m_table; }
  std::vector<Event> events;
  // Called inside each callback with its event, before the callback returns to the host: what
  // the channel library sees of the host's state at that moment (e.g. the bitmaps' pixels).
  std::function<void(const Event&)> during;

  // The messages sent, each as the id followed by its payload values.
  std::vector<std::vector<Value>> Sent() const {
    std::vector<std::vector<Value>> sent;
    for (const Event& e : events)
      if (e.type == Event::Send) sent.push_back(e.writes);
    return sent;
  }
  int Count(Event::Type type) const {
    int n = 0;
    for (const Event& e : events) n += e.type == type;
    return n;
  }
  // Sent messages whose id (the first write) is the given one.
  std::vector<std::vector<Value>> SentWithId(unsigned int id) const {
    std::vector<std::vector<Value>> sent;
    for (const auto& m : Sent())
      if (!m.empty() && m[0] == Value::UInt(id)) sent.push_back(m);
    return sent;
  }

 private:
  static ChannelRecorder* Self(void* context) { return static_cast<ChannelRecorder*>(context); }
  static void Record(void* context, Event e) {
    ChannelRecorder& self = *Self(context);
    if (self.during) self.during(e);
    self.events.push_back(std::move(e));
  }
  static void PLATFORM_CALL OnCreateFailed(void* context) {
    Record(context, Event::Of(Event::CreateFailed));
  }
  static void PLATFORM_CALL OnSend(void* context, CChannelMsg* message) {
    Event e = Event::Of(Event::Send);
    OutputStream out;
    e.serializeResult = message->Serialize(&out);
    e.writes = std::move(out.writes);
    Record(context, std::move(e));
  }
  static void PLATFORM_CALL OnSurfaceResized(void* context, int width, int height) {
    Event e = Event::Of(Event::SurfaceResized);
    e.a = width;
    e.b = height;
    Record(context, std::move(e));
  }
  static void PLATFORM_CALL OnFramePainted(void* context, unsigned int bitmap, int left, int top,
                                           int right, int bottom) {
    Event e = Event::Of(Event::FramePainted);
    e.bitmap = bitmap;
    e.a = left;
    e.b = top;
    e.c = right;
    e.d = bottom;
    Record(context, std::move(e));
  }

  tagChannelCallbacks m_table{};
};

}  // namespace fake
