// Paths and folders as flashplay's outputs need them: joined, made absolute, made with their
// parents and removed again, and the system's words for a failure.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace flashplay {

// `name` in `folder` (a separator added when the folder has none at its end: '/' for a folder
// written with '/' only, '\\' otherwise).
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// The absolute form of a path, or the path itself when the system cannot make one.
std::wstring FullPath(const std::wstring& path);
// The absolute form of a path in the form the user wrote it, for events and messages: a
// Linux path (one from the root, which Wine reads on the drive of the Linux root) stays as it
// is; anything else becomes a full Windows path.
std::wstring AbsolutePathAsGiven(const std::wstring& path);
bool IsFolder(const std::wstring& path);
// A capture's numbered file name: FrameFileName(L"frame", 7) is frame_0007.png.
std::wstring FrameFileName(const wchar_t* stem, int index);
// The number in a capture's frame file name (frame_0001.png -> 1; four digits or more, any
// case), or 0 for any other name.
int FrameFileNumber(const wchar_t* name);
// The frame files (by FrameFileNumber, files only) in `folder`, as (number, name) pairs in no
// particular order; empty when the folder cannot be read.
std::vector<std::pair<int, std::wstring>> FrameFiles(const std::wstring& folder);
// Writes all `size` bytes to `handle`, in pieces (one WriteFile of a large buffer may be
// refused for want of system memory), adding what reached it to *written: 0, or the Windows
// error that stopped it. A write that takes none of the bytes without an error (Wine's, on a
// full disk) is ERROR_DISK_FULL.
DWORD WriteAll(HANDLE handle, const void* data, std::size_t size, std::uint64_t* written);
// Writes `bytes` as the whole file at `path`; when it cannot, no file is left.
common::Status WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
// The system's message for an error code, UTF-8, on one line, without the trailing full stop.
std::string SystemMessage(DWORD code);
// `what` failed with the thread's last Windows error: "what: the system's words for it".
common::Status LastErrorFailure(const std::string& what);
// A message that names a Windows error by its number alone ("... (error 193)", "... with
// error 232", or only `win32`), with the system's words for it: "...: %1 is not a valid
// Win32 application (error 193)". Other messages come back as they are.
std::string WithSystemMessage(std::string_view message, DWORD win32 = 0);

// What a movie's location (a path, or a URL) holds against playing it, checked where the
// tool can: a local file that is missing, a folder or unreadable. An empty location (which
// unloads) and a URL are for the control to judge.
common::Status CheckMovieFile(const std::string& location);

// A failure's message with the number of the Windows error behind it, as the SDK's messages
// give one ("...: There is not enough space on the disk (error 112)"), unless it has one.
std::string NumberedMessage(const common::Status& failed);

// Makes `path` and any missing parent. `made` gets each folder made, outermost first, so
// that RemoveFolders undoes exactly this; fails when a part of the path is a file or a folder
// cannot be made.
common::Status MakeFolders(const std::wstring& path, std::vector<std::wstring>* made);
// Removes the folders MakeFolders made, innermost first (those still holding files stay).
void RemoveFolders(std::vector<std::wstring>* made);

}  // namespace flashplay
