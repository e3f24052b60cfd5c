// Paths travel through the program as UTF-8 text. The file system takes them through these two:
// on Windows a narrow std::string given to std::filesystem::path or to a file stream is read in
// the ANSI code page, so a folder like C:\Users\José would name another place, or none.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline std::filesystem::path nativePath(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

inline std::string utf8Path(const std::filesystem::path& p) {
#ifdef _WIN32
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
#else
    return p.string();
#endif
}

}  // namespace platform
