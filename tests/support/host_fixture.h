// One host as the channel library makes and drives it: a recording callback table, the host
// from the factory and, on request, an in-test control. Used whole by fixtures and per row by
// tests that need a fresh host for every case.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "host/flash_host.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_channel.h"
#include "support/fake_control.h"
#include "support/host_access.h"

namespace testing_support {

class TestHost {
 public:
  TestHost() { Build(); }
  // The host goes first: its teardown still calls the control, and the test's reference to
  // the control must be the last one.
  ~TestHost() {
    DestroyHost();
    ReleaseControl();
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // A control the test owns and the host does not know yet (creation hands it out through
  // COM); released after the host is gone.
  fake::FakeControl& MakeControl() {
    ReleaseControl();
    control = new fake::FakeControl;
    control->AddRef();
    return *control;
  }
  // A control attached as creation would leave it: the host's three interface fields.
  fake::FakeControl& GiveControl() {
    MakeControl();
    CFlashHostTestAccess::AttachControl(*host, control);
    return *control;
  }

  bool Send(unsigned int id, fake::InputStream& in) {
    return handlers->pfnOnMessage(handlers->pHost, id, &in);
  }
  bool Send(unsigned int id, std::vector<fake::Value> payload) {
    fake::InputStream in(std::move(payload));
    return Send(id, in);
  }
  bool SendCreate(int width, int height, int transparent) {
    return Send(CMD_FLASH_CREATE,
                {fake::Value::Size(width, height), fake::Value::Int(transparent)});
  }

  // Destroys the host now, through its handler table, and gives the table's answer; the
  // fixture then has no host left to destroy.
  bool DestroyHost() {
    if (!handlers) return false;
    tagHostHandlers* table = std::exchange(handlers, nullptr);
    host = nullptr;
    return table->pfnDestroy(table->pHost);
  }
  // Starts again with a fresh host, no control and nothing recorded.
  void NewHost() {
    DestroyHost();
    ReleaseControl();
    channel.events.clear();
    Build();
  }
  void ReleaseControl() {
    if (control) control->Release();
    control = nullptr;
  }

  // Declared first: the host holds the recorder's table until it is destroyed.
  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = nullptr;
  CFlashHost* host = nullptr;
  fake::FakeControl* control = nullptr;  // counted, or null

 private:
  void Build() {
    handlers = FlashHostFactory(channel.table());
    if (!handlers) throw std::runtime_error("the factory made no host");
    host = static_cast<CFlashHost*>(handlers->pHost);
  }
};

// The values of the cursor notifications sent (id 0x1001C, written out so that the wire value
// is checked, not taken from the product), in order.
inline std::vector<long> CursorsSent(const fake::ChannelRecorder& channel) {
  std::vector<long> values;
  for (const auto& m : channel.SentWithId(0x1001C))
    values.push_back(m.size() > 1 ? static_cast<long>(m[1].number) : -1);
  return values;
}

// A test with one host. Derived fixtures whose members the host's teardown must still find
// (import patches, spies) call this TearDown from theirs, after their own steps.
class HostFixture : public ::testing::Test, public TestHost {
 protected:
  void TearDown() override {
    DestroyHost();
    ReleaseControl();
  }
};

}  // namespace testing_support
