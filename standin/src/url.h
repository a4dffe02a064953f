// Movie locations and FlashVars.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace standin {

// Turns a movie location into a file path: a plain path (relative ones against the current
// directory) or a file: URL (file:///C:/dir/a.movie, file://localhost/C:/..., %XX escapes).
// Other schemes need a network the control does not have and fail, with a reason.
[[nodiscard]] HRESULT ResolveMovieUrl(const std::wstring& url, std::wstring& path,
                                      std::wstring& reason);

// "a=1&b=two%20words" into its pairs, %XX and + decoded; pairs without a name are dropped.
std::vector<std::pair<std::wstring, std::wstring>> ParseFlashVars(const std::wstring& vars);

}  // namespace standin
