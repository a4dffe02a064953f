// The control's self-registration and COM activation through its ProgID. These tests change
// the prefix's class registration, so CTest runs them alone (a resource lock) after
// scripts/register-standin registered the default build; each test puts the registration
// back as it found it.
#include <gtest/gtest.h>

#include <ole2.h>

#include <map>
#include <memory>

#include "standin/control_fixture.h"

namespace standin_test {
namespace {

constexpr wchar_t kClassKey[] = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}";
constexpr wchar_t kProgIdKey[] = L"ShockwaveFlash.ShockwaveFlash";

// A key's whole tree: its values and its subkeys.
struct RegTree {
  // Maps a value's name to its type and raw bytes, so data of any type can be written back
  // unconverted. The empty name stands for the key's default value.
  std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>> values;
  std::vector<std::pair<std::wstring, RegTree>> keys;
};

// Returns false, with the tree untouched, when the key cannot be opened. The snapshot takes that
// as "was not registered". Subkeys are read by recursion.
bool ReadTree(HKEY parent, const std::wstring& name, RegTree& tree) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[512];
    DWORD nameLength = 512, type = 0, size = 0;
    // The first call passes no data buffer and learns the name, type and size. The second fetches
    // the data into a vector of that size.
    if (RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
      break;
    std::vector<BYTE> data(size);
    // The length goes in as the buffer's size and comes out as the name's length, so it must be
    // set again. After "ThreadingModel" it would be 14, too small for the name and its terminator.
    nameLength = 512;
    RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, data.data(), &size);
    tree.values[valueName] = {type, data};
  }
  for (DWORD i = 0;; ++i) {
    wchar_t sub[512];
    DWORD length = 512;
    if (RegEnumKeyExW(key, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // The child is added empty and then filled in place. The recursion grows the child's own
    // lists, not this one, so the reference stays valid.
    tree.keys.emplace_back(sub, RegTree{});
    ReadTree(key, sub, tree.keys.back().second);
  }
  RegCloseKey(key);
  return true;
}

// Opens the key if it exists and creates it otherwise, so the same code serves an overwritten key
// and a deleted one.
void WriteTree(HKEY parent, const std::wstring& name, const RegTree& tree) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  // The default value is addressed by a null name, so the empty name from ReadTree is turned back
  // into null.
  for (const auto& [valueName, value] : tree.values)
    RegSetValueExW(key, valueName.empty() ? nullptr : valueName.c_str(), 0, value.first,
                   value.second.data(), DWORD(value.second.size()));
  for (const auto& [sub, child] : tree.keys) WriteTree(key, sub, child);
  RegCloseKey(key);
}

// Puts both registration trees back as they were when it was made.
class RegistrationSnapshot {
 public:
  // Make this before the first registry change in a test. Being a local object, it also restores
  // when a failed ASSERT leaves the test early.
  RegistrationSnapshot() {
    m_hadClass = ReadTree(HKEY_CLASSES_ROOT, kClassKey, m_class);
    m_hadProgId = ReadTree(HKEY_CLASSES_ROOT, kProgIdKey, m_progId);
  }
  // Written over what the test left rather than deleted first, so that the class is never
  // missing for a moment where it was registered before.
  ~RegistrationSnapshot() {
    if (m_hadClass)
      WriteTree(HKEY_CLASSES_ROOT, kClassKey, m_class);
    else
      RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
    if (m_hadProgId)
      WriteTree(HKEY_CLASSES_ROOT, kProgIdKey, m_progId);
    else
      RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgIdKey);
  }

 private:
  // These tell a key that was absent from one that was merely empty: the absent one is deleted at
  // the end, the other is written back.
  bool m_hadClass, m_hadProgId;
  RegTree m_class, m_progId;
};

// Reads the default value, or the named one if a name is given. Failures come back as marker
// texts, so a test can expect "<no key>" like any other result.
std::wstring DefaultValue(const std::wstring& key, const wchar_t* name = nullptr) {
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
    return L"<no key>";
  wchar_t buffer[1024] = {};
  // Holds back one character of the zeroed buffer, so the text is terminated even if the stored
  // string is not.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  LSTATUS status =
      RegQueryValueExW(hkey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(hkey);
  return status == ERROR_SUCCESS ? buffer : L"<no value>";
}

const StandinBuild& Build(const wchar_t* version) {
  for (const StandinBuild& b : kStandinBuilds)
    if (std::wstring(b.version) == version) return b;
  ADD_FAILURE() << "no build " << Narrow(version);
  // The failure is already recorded. The first build is returned because a reference has to point
  // at something.
  return kStandinBuilds[0];
}

// Gives E_FAIL if the build does not load or lacks the export, which differs from both S_OK and
// S_FALSE, the results the tests expect.
HRESULT CallExport(const StandinBuild& build, const char* name) {
  HMODULE module = LoadBuild(build);
  if (!module) return E_FAIL;
  using Export = HRESULT(STDAPICALLTYPE*)();
  auto fn = reinterpret_cast<Export>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn ? fn() : E_FAIL;
}

// The negative results show how far creation got: -1 for an unresolved ProgID, -2 for a failed
// creation, -3 when no version was obtained.
long CreatedVersion() {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(kShockwaveFlashProgId, &clsid))) return -1;
  common::ComPtr<IOleObject> object;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                              object.put_void())))
    return -2;
  auto flash = Query<IShockwaveFlash>(object.get(), IID_IShockwaveFlash);
  long version = -3;
  if (flash) flash->FlashVersion(&version);
  return version;
}

// Depends on the registration made before the test program ran, so the other tests must leave that
// in place when they finish.
TEST(StandinRegistration, TheScriptRegisteredTheDefaultBuild) {
  std::wstring expected = std::wstring(kStandinBinDir) + L"\\" + kStandinDefaultPath;
  EXPECT_EQ(DefaultValue(std::wstring(kClassKey) + L"\\InprocServer32"), expected);
  EXPECT_EQ(CreatedVersion(), long(DefaultBuild().versionMS));
}

TEST(StandinRegistration, RegisterServerWritesTheClassAndTheProgId) {
  RegistrationSnapshot restore;
  const StandinBuild& build = Build(L"10.1.53.64");
  ASSERT_EQ(CallExport(build, "DllRegisterServer"), S_OK);
  const std::wstring cls = kClassKey;
  const struct {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  } cases[] = {
      {cls, nullptr, L"Shockwave Flash Object"},
      {cls + L"\\InprocServer32", nullptr, BuildPath(build)},
      {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {cls + L"\\ProgID", nullptr, kShockwaveFlashProgId},
      {cls + L"\\VersionIndependentProgID", nullptr, kShockwaveFlashProgId},
      {cls + L"\\Version", nullptr, L"10.1"},
      {kProgIdKey, nullptr, L"Shockwave Flash Object"},
      {std::wstring(kProgIdKey) + L"\\CLSID", nullptr, L"{D27CDB6E-AE6D-11cf-96B8-444553540000}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.key) + " " + (c.name ? Narrow(c.name) : "(default)"));
    EXPECT_EQ(DefaultValue(c.key, c.name), c.value);
  }
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(kShockwaveFlashProgId, &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ShockwaveFlash));
}

TEST(StandinRegistration, ComCreatesWhicheverBuildIsRegistered) {
  RegistrationSnapshot restore;
  // The second build registers over the first without unregistering it. The version that COM then
  // creates shows that the new path took effect.
  for (const wchar_t* version : {L"9.0.124.0", L"10.2.152.26"}) {
    SCOPED_TRACE(Narrow(version));
    const StandinBuild& build = Build(version);
    ASSERT_EQ(CallExport(build, "DllRegisterServer"), S_OK);
    EXPECT_EQ(CreatedVersion(), long(build.versionMS));
  }
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(kShockwaveFlashProgId, &clsid), S_OK);
  // Asks for the probe interface directly in CoCreateInstance, whereas CreatedVersion starts from
  // IOleObject and queries from there.
  common::ComPtr<IStandinProbe> probe;
  ASSERT_EQ(
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStandinProbe, probe.put_void()),
      S_OK)
      << "any of its interfaces can be asked for at creation";
}

// Unregistering returns S_OK when it removed the build's own registration and S_FALSE when there
// was nothing of its own to remove. In the S_FALSE case for the other build, the registered path
// must still be in place.
TEST(StandinRegistration, UnregisteringRemovesOnlyItsOwnRegistration) {
  RegistrationSnapshot restore;
  const StandinBuild& registered = Build(L"8.0.0.0");
  const StandinBuild& other = Build(L"10.0.45.2");
  ASSERT_EQ(CallExport(registered, "DllRegisterServer"), S_OK);
  EXPECT_EQ(CallExport(other, "DllUnregisterServer"), S_FALSE) << "not this build's";
  EXPECT_EQ(DefaultValue(std::wstring(kClassKey) + L"\\InprocServer32"), BuildPath(registered));
  EXPECT_EQ(CallExport(registered, "DllUnregisterServer"), S_OK);
  EXPECT_EQ(DefaultValue(kClassKey), L"<no key>");
  EXPECT_EQ(DefaultValue(kProgIdKey), L"<no key>");
  CLSID clsid{};
  // With the ProgID key gone, COM cannot turn the name into a class and reports CO_E_CLASSSTRING.
  EXPECT_EQ(CLSIDFromProgID(kShockwaveFlashProgId, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CallExport(registered, "DllUnregisterServer"), S_FALSE) << "nothing left to remove";
}

}  // namespace
}  // namespace standin_test
