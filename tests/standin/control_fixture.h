// The fixture of the control tests: one stand-in control of the default build, the test's
// site and sink, and helpers for the common steps.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "standin/test_site.h"

namespace standin_test {

// A BSTR owned for the length of a call.
class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : m_text(text ? SysAllocString(text) : nullptr) {}
  explicit Bstr(const std::wstring& text)
      : m_text(SysAllocStringLen(text.data(), UINT(text.size()))) {}
  ~Bstr() { SysFreeString(m_text); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return m_text; }

 private:
  BSTR m_text;
};

// Takes a BSTR the callee allocated and gives it back as text ("" for null).
std::wstring Take(BSTR text);

struct ControlTest : ::testing::Test {
  TestSite site;
  TestSink sink;
  common::ComPtr<IOleObject> control;
  common::ComPtr<IShockwaveFlash> flash;
  common::ComPtr<IStandinProbe> probe;
  DWORD cookie = 0;

  void SetUp() override;
  void TearDown() override;

  // SetClientSite, SetObjectRects with the site's rectangle, DoVerb(OLEIVERB_INPLACEACTIVATE).
  HRESULT Activate();
  HRESULT AdviseSink(TestSink& s, DWORD* outCookie);
  HRESULT Load(const wchar_t* sample);  // put_Movie with the sample's path
  long Frame(long level = 0);
  std::vector<std::string> Calls();
  std::vector<std::string> Answers();
  long Ticks();
  long TimerSource(long* interval = nullptr);
  // OleDraw of the control into the surface, the bounds being the whole surface unless given.
  HRESULT DrawInto(Surface& surface, DWORD aspect, const RECT* bounds = nullptr);
};

}  // namespace standin_test
