// A stand-in for Windows PowerShell in the Wine test prefix, where there is none. It answers the
// program's fixed scripts by what each does, the way a user and PowerShell would:
//   save dialog    the folder in QUIRSOLA_STANDIN_SAVE_DIR with the suggested name (QUIRSOLA_EXPORT_NAME),
//                  as Base64 of its UTF-8 path; nothing (cancelled) when that variable is empty
//   folder dialog  the folder in QUIRSOLA_STANDIN_SAVE_DIR, same form
//   shortcut       a .lnk through the shell's own IShellLink on the desktop (QUIRSOLA_INSTALL_EXE, _ICON)
//   process list   no running copies
// Any other script, or a call without the expected switches, fails with status 3. Every call is
// written as one line to the file in QUIRSOLA_STANDIN_LOG.
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/wintext.h"

using platform::narrow;
using platform::widen;

namespace {

std::wstring env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return L"";
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

void note(const std::string& line) {
    std::wstring path = env(L"QUIRSOLA_STANDIN_LOG");
    if (path.empty()) return;
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD wrote = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(h);
}

std::string base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

void answer(const std::string& text) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

int fail(const std::string& why) {
    note("error: " + why);
    std::string text = why + "\n";
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    return 3;
}

int shortcut() {
    std::wstring exe = env(L"QUIRSOLA_INSTALL_EXE"), icon = env(L"QUIRSOLA_INSTALL_ICON");
    if (exe.empty()) return fail("acceso directo sin QUIRSOLA_INSTALL_EXE");
    PWSTR desktop = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop) != S_OK) return fail("sin carpeta del escritorio");
    std::wstring link = std::wstring(desktop) + L"\\QUIRSOLA Business Suite.lnk";
    CoTaskMemFree(desktop);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* sl = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&sl));
    if (FAILED(hr)) return fail("IShellLink no disponible");
    sl->SetPath(exe.c_str());
    sl->SetWorkingDirectory(exe.substr(0, exe.find_last_of(L'\\')).c_str());
    if (!icon.empty() && GetFileAttributesW(icon.c_str()) != INVALID_FILE_ATTRIBUTES) sl->SetIconLocation(icon.c_str(), 0);
    IPersistFile* pf = nullptr;
    hr = sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf));
    if (SUCCEEDED(hr)) {
        hr = pf->Save(link.c_str(), TRUE);
        pf->Release();
    }
    sl->Release();
    if (FAILED(hr)) return fail("no se pudo guardar el acceso directo");
    note("acceso directo: " + narrow(link) + " -> " + narrow(exe));
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv + 1, argv + argc);
    LocalFree(argv);
    bool noProfile = false, nonInteractive = false, sta = false;
    std::wstring script;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"-NoProfile") noProfile = true;
        else if (args[i] == L"-NonInteractive") nonInteractive = true;
        else if (args[i] == L"-STA") sta = true;
        else if (args[i] == L"-Command" && i + 1 == args.size() - 1) script = args[++i];
        else return fail("argumento inesperado: " + narrow(args[i]));
    }
    if (!noProfile || !nonInteractive || script.empty()) return fail("faltan -NoProfile, -NonInteractive o -Command");
    auto has = [&script](const wchar_t* s) { return script.find(s) != std::wstring::npos; };

    if (has(L"System.Windows.Forms.SaveFileDialog") || has(L"System.Windows.Forms.FolderBrowserDialog")) {
        bool save = has(L"SaveFileDialog");
        if (!sta) return fail("diálogo sin -STA");
        std::wstring dir = env(L"QUIRSOLA_STANDIN_SAVE_DIR");
        std::wstring name = env(L"QUIRSOLA_EXPORT_NAME");
        if (save && name.empty()) return fail("diálogo sin QUIRSOLA_EXPORT_NAME");
        note(std::string(save ? "guardar como: " : "carpeta: ") + narrow(name));
        if (dir.empty()) return 0;  // cancelled
        answer(base64(narrow(save ? dir + L"\\" + name : dir)));
        return 0;
    }
    if (has(L"CreateShortcut")) return shortcut();
    if (has(L"Win32_Process") && !has(L"Stop-Process")) {
        note("procesos: ninguno");
        return 0;
    }
    return fail("guion no reconocido");
}
