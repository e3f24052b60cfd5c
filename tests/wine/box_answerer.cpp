// The user in front of the installer's message boxes in the Wine test prefix: answers each box
// with the given caption, in turn, with the next answer of the command line ("si", "no", "ok"),
// and writes the text of each box it answered to standard output, one box per line (line breaks
// inside a box as "\n"). Exits 0 once every answer is given, 2 when no further box appeared within
// the time limit.
//   box-answerer.exe CAPTION SECONDS ANSWER...
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/wintext.h"

using platform::narrow;

namespace {

struct Search {
    std::wstring caption;
    HWND found = nullptr;
};

BOOL CALLBACK findBox(HWND hwnd, LPARAM data) {
    auto* s = reinterpret_cast<Search*>(data);
    wchar_t cls[32] = {0}, title[512] = {0};
    GetClassNameW(hwnd, cls, 32);
    GetWindowTextW(hwnd, title, 512);
    if (std::wstring(cls) == L"#32770" && s->caption == title && IsWindowVisible(hwnd)) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

std::string boxText(HWND box) {
    wchar_t text[8192] = {0};
    GetDlgItemTextW(box, 0xFFFF, text, 8192);  // the message's static control
    std::string out;
    for (char c : narrow(text)) {
        if (c == '\r') continue;
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 4) return 1;
    Search s{argv[1]};
    DWORD limitMs = static_cast<DWORD>(_wtoi(argv[2])) * 1000;
    std::vector<std::wstring> answers(argv + 3, argv + argc);
    LocalFree(argv);
    HWND last = nullptr;
    for (const auto& a : answers) {
        int button = a == L"si" ? IDYES : a == L"no" ? IDNO : IDOK;
        DWORD start = GetTickCount();
        for (;;) {
            s.found = nullptr;
            EnumWindows(findBox, reinterpret_cast<LPARAM>(&s));
            if (s.found && s.found != last) break;
            if (GetTickCount() - start > limitMs) {
                std::printf("(ningún cuadro en %lu s)\n", static_cast<unsigned long>(limitMs / 1000));
                return 2;
            }
            Sleep(100);
        }
        last = s.found;
        Sleep(200);  // the box fills its text once shown
        std::printf("%s\n", boxText(s.found).c_str());
        std::fflush(stdout);
        PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
        // Wait until that box is gone, so the next one found is a new box.
        for (DWORD t = GetTickCount(); IsWindow(last) && GetTickCount() - t < limitMs;) Sleep(50);
    }
    return 0;
}
