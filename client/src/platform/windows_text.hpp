// UTF-8 and UTF-16 conversions for the Windows seams.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>

namespace ambrell::platform {

// Converts in two passes: the first call, given no buffer, only returns the number of UTF-16
// units, and the second fills a string of that size.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The explicit length means the view needs no terminator, and the count includes none.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

inline std::string narrow(std::wstring_view wide) {
  // The Win32 call fails for an input length of zero, so empty text returns early.
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

}  // namespace ambrell::platform
#endif
