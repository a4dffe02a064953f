// Classes under a per-process test key stand in for HKEY_CLASSES_ROOT for the life of the
// object, so that the host reads the control's registration the test wrote. Per process:
// CTest runs test programs side by side, and they share the registry.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

namespace testing_support {

class RedirectedClasses {
 public:
  // The key is HKCU\Software\flashhost-tests\<tag>-<process id>.
  explicit RedirectedClasses(const wchar_t* tag)
      : m_name(std::wstring(L"Software\\flashhost-tests\\") + tag + L"-" +
               std::to_wstring(GetCurrentProcessId())) {
    RegDeleteTreeW(HKEY_CURRENT_USER, m_name.c_str());
    RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &m_root, nullptr);
    RegOverridePredefKey(HKEY_CLASSES_ROOT, m_root);
  }
  ~RedirectedClasses() {
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegCloseKey(m_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_name.c_str());
  }
  RedirectedClasses(const RedirectedClasses&) = delete;
  RedirectedClasses& operator=(const RedirectedClasses&) = delete;

  // Registers the control's class with this default value (null: the key without a value),
  // under InprocServer32 or, without it, on the class key itself.
  void RegisterControl(const wchar_t* path, bool withInproc = true) {
    std::wstring name = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}";
    if (withInproc) name += L"\\InprocServer32";
    SetString(name.c_str(), nullptr, path);
  }
  // Writes a string value (name null: the default value), creating the key; a null value
  // creates the key alone.
  void SetString(const wchar_t* subkey, const wchar_t* name, const wchar_t* value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(m_root, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return;
    }
    if (value) {
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  HKEY root() const { return m_root; }

 private:
  std::wstring m_name;
  HKEY m_root = nullptr;
};

}  // namespace testing_support
