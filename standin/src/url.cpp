/*
 * Turns a movie location into an absolute Windows path and splits a FlashVars string into decoded
 * pairs. Both rely on one percent-decoder, which treats + as a space only for FlashVars. A
 * location is sorted into file: URL, other scheme or plain path, and the first and last of these
 * end in the same full-path step. The path is set only on success and the reason only on failure;
 * whether the file exists is not checked.
 */
#include "url.h"

#include <cwctype>

namespace standin {
namespace {

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// %XX escapes are bytes of UTF-8; false for a broken escape.
bool PercentDecode(const std::wstring& in, bool plusIsSpace, std::wstring& out) {
  // Collects neighbouring escapes, since one character may span several: %C3%A4 must be converted
  // as a pair to give one letter.
  std::string bytes;
  auto flush = [&] {
    if (bytes.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                                nullptr, 0);
    // Bytes that are not valid UTF-8, such as a lone %FF, end here with n at 0.
    if (n <= 0) return false;
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    out += wide;
    bytes.clear();
    return true;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == L'%') {
      if (i + 2 >= in.size()) return false;
      int a = HexDigit(in[i + 1]), b = HexDigit(in[i + 2]);
      if (a < 0 || b < 0) return false;
      bytes += char(a * 16 + b);
      i += 2;
      continue;
    }
    if (!flush()) return false;
    // Tests the raw character, so an escaped plus (%2B) stays a plus.
    out += (plusIsSpace && in[i] == L'+') ? L' ' : in[i];
  }
  return flush();
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= s.size() || std::towlower(s[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// "scheme:" with a scheme of two or more letters; one letter is a drive ("C:").
bool HasScheme(const std::wstring& url) {
  size_t colon = url.find(L':');
  if (colon == std::wstring::npos || colon < 2 || !std::iswalpha(url[0])) return false;
  for (size_t i = 1; i < colon; ++i)
    if (!std::iswalnum(url[i]) && url[i] != L'+' && url[i] != L'-' && url[i] != L'.') return false;
  return true;
}

}  // namespace

HRESULT ResolveMovieUrl(const std::wstring& url, std::wstring& path, std::wstring& reason) {
  std::wstring file;
  // Must come before HasScheme, which would also match "file:" and refuse it.
  if (StartsWithNoCase(url, L"file:")) {
    std::wstring rest = url.substr(5);
    if (rest.rfind(L"//", 0) == 0) {
      size_t slash = rest.find(L'/', 2);
      std::wstring host =
          rest.substr(2, slash == std::wstring::npos ? std::wstring::npos : slash - 2);
      if (!host.empty() && !StartsWithNoCase(host, L"localhost")) {
        reason = L"cannot load '" + url + L"': files on other hosts need the network";
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
      }
      // "//localhost/C:/a" leaves "/C:/a"; with no slash after the host nothing is left, and the
      // empty-name check below fails it.
      rest = slash == std::wstring::npos ? std::wstring() : rest.substr(slash);
    }
    // "/C:/dir" is a drive path; "/dir" stays rooted on the current drive.
    if (rest.size() >= 3 && rest[0] == L'/' && std::iswalpha(rest[1]) &&
        (rest[2] == L':' || rest[2] == L'|'))
      rest = rest.substr(1);
    if (rest.size() >= 2 && rest[1] == L'|') rest[1] = L':';
    if (!PercentDecode(rest, false, file)) {
      reason = L"cannot load '" + url + L"': bad %-escape";
      return E_INVALIDARG;
    }
    for (wchar_t& c : file)
      if (c == L'/') c = L'\\';
  } else if (HasScheme(url)) {
    reason = L"cannot load '" + url + L"': only local files can be played (no network)";
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  } else {
    // A plain path is not decoded, so a % in a file name stays as it is.
    file = url;
  }
  if (file.empty()) {
    reason = L"cannot load '" + url + L"': no file name";
    return E_INVALIDARG;
  }
  // With no buffer the call returns the size including the terminator, 5 for "C:\a"; the second
  // call returns 4, and the resize drops the terminator.
  DWORD n = GetFullPathNameW(file.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    DWORD error = GetLastError();
    reason = L"cannot load '" + url + L"': bad path (error " + std::to_wstring(error) + L")";
    return HRESULT_FROM_WIN32(error);
  }
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(file.c_str(), DWORD(full.size()), full.data(), nullptr);
  full.resize(n);
  path = full;
  return S_OK;
}

std::vector<std::pair<std::wstring, std::wstring>> ParseFlashVars(const std::wstring& vars) {
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  size_t start = 0;
  // Splitting comes before decoding, so %26 and %3D can stand inside a value. At the end of the
  // text, start becomes size + 1 and the loop stops.
  while (start <= vars.size()) {
    size_t end = vars.find(L'&', start);
    if (end == std::wstring::npos) end = vars.size();
    std::wstring item = vars.substr(start, end - start);
    size_t eq = item.find(L'=');
    std::wstring name, value;
    // Without "=" the whole item is the name and the value is empty. A broken escape drops only
    // its own pair; repeated names are all kept, in order.
    if (PercentDecode(item.substr(0, eq), true, name) &&
        (eq == std::wstring::npos || PercentDecode(item.substr(eq + 1), true, value)) &&
        !name.empty())
      pairs.emplace_back(name, value);
    start = end + 1;
  }
  return pairs;
}

}  // namespace standin
