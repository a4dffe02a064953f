// Finding the installed control: its registered path and its file version. Read by the
// service before it creates the control, and by flashplay --version, so that the tool reports
// what the service would find.
#pragma once

#include <windows.h>

// The control's class key under HKEY_CLASSES_ROOT\CLSID.
inline constexpr wchar_t kFlashClassKey[] = L"{D27CDB6E-AE6D-11cf-96B8-444553540000}";

// Opens the subkey with query access and reads its default value into output; a value that
// is missing or 260 characters or longer reads as empty. Returns the error of opening the
// subkey, or 0.
LONG ReadDefaultValue(HKEY parent, const wchar_t* name, wchar_t (&output)[MAX_PATH]);
// False when the class keys cannot be opened (path untouched); true otherwise, with the path
// read, possibly empty.
bool ReadFlashControlPath(wchar_t (&path)[MAX_PATH]);
// The two double words of the file's fixed version info; outputs untouched on failure.
bool ReadFileVersion(const wchar_t* path, DWORD& ms, DWORD& ls);
