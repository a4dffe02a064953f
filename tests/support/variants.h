// VARIANTs as a control passes event arguments: the test owns what they hold and clears them.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace testing_support {

// A string argument; a null text gives a VT_BSTR holding a null string.
inline VARIANT Bstr(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text ? SysAllocString(text) : nullptr;
  return v;
}
inline VARIANT Long(long value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

}  // namespace testing_support
