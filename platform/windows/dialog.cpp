// The save dialog on Windows (Windows PowerShell with Windows Forms) and the safe file write.
#include "platform/dialog.h"

#include <windows.h>

#include <string>

#include "platform/env.h"
#include "platform/windows/wintext.h"

namespace platform {

namespace {

// Fixed text: the suggested name reaches it only through QUIRSOLA_EXPORT_NAME, never inside it.
constexpr const char* kSaveScript =
    "$ErrorActionPreference = 'Stop'\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$name = $env:QUIRSOLA_EXPORT_NAME\n"
    "$ext = [System.IO.Path]::GetExtension($name).TrimStart('.')\n"
    "$dlg = New-Object System.Windows.Forms.SaveFileDialog\n"
    "$dlg.Title = 'QUIRSOLA - Guardar archivo como'\n"
    "$dlg.FileName = $name\n"
    "$dlg.DefaultExt = $ext\n"
    "$dlg.Filter = 'Archivo (*.' + $ext + ')|*.' + $ext\n"
    "$dlg.AddExtension = $true\n"
    "$dlg.OverwritePrompt = $true\n"
    "$dlg.CheckPathExists = $true\n"
    "$dlg.RestoreDirectory = $true\n"
    "$owner = New-Object System.Windows.Forms.Form\n"
    "$owner.TopMost = $true\n"
    "$owner.ShowInTaskbar = $false\n"
    "$owner.Opacity = 0\n"
    "$owner.Show()\n"
    "try {\n"
    "  if ($dlg.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {\n"
    "    $bytes = [System.Text.Encoding]::UTF8.GetBytes($dlg.FileName)\n"
    "    [Console]::Out.Write([Convert]::ToBase64String($bytes))\n"
    "  }\n"
    "} finally {\n"
    "  $dlg.Dispose()\n"
    "  $owner.Dispose()\n"
    "}\n";

// Fixed text: the start folder reaches it only through QUIRSOLA_EXPORT_FOLDER.
constexpr const char* kFolderScript =
    "$ErrorActionPreference = 'Stop'\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$dlg = New-Object System.Windows.Forms.FolderBrowserDialog\n"
    "$dlg.Description = 'QUIRSOLA - Elegir carpeta para PDF y Excel'\n"
    "$dlg.ShowNewFolderButton = $true\n"
    "$start = $env:QUIRSOLA_EXPORT_FOLDER\n"
    "if ($start -and (Test-Path -LiteralPath $start -PathType Container)) { $dlg.SelectedPath = $start }\n"
    "$owner = New-Object System.Windows.Forms.Form\n"
    "$owner.TopMost = $true\n"
    "$owner.ShowInTaskbar = $false\n"
    "$owner.Opacity = 0\n"
    "$owner.Show()\n"
    "try {\n"
    "  if ($dlg.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {\n"
    "    $bytes = [System.Text.Encoding]::UTF8.GetBytes($dlg.SelectedPath)\n"
    "    [Console]::Out.Write([Convert]::ToBase64String($bytes))\n"
    "  }\n"
    "} finally {\n"
    "  $dlg.Dispose()\n"
    "  $owner.Dispose()\n"
    "}\n";

}  // namespace

std::string folderDialogCommand(const std::string&, DialogCommand& out) {
    std::string root = getEnv("SystemRoot");
    if (root.empty()) return "Windows no encontrado";
    out.program = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    out.args = {"-NoProfile", "-NonInteractive", "-STA", "-Command", kFolderScript};
    return "";
}

std::string saveDialogCommand(const std::string&, DialogCommand& out) {
    std::string root = getEnv("SystemRoot");
    if (root.empty()) return "Windows no encontrado";
    out.program = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    out.args = {"-NoProfile", "-NonInteractive", "-STA", "-Command", kSaveScript};
    return "";
}

bool isAbsolutePath(std::string_view p) {
    // A drive letter with a separator (C:\x) or a UNC path (\\server\share).
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '\\' || p[2] == '/'))
        return true;
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

std::string writeFileReplacing(const std::string& path, std::string_view data) {
    size_t sep = path.find_last_of("\\/");
    std::string dir = sep == std::string::npos ? "." : path.substr(0, sep);
    std::wstring tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        unsigned long long tag = static_cast<unsigned long long>(t.QuadPart) ^ (GetCurrentProcessId() * 2654435761ull) ^
                                 static_cast<unsigned long long>(attempt);
        tmp = widen(dir + "\\.quirsola-" + std::to_string(tag % 1000000000ull));
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE)
        return "no se pudo crear el archivo temporal en " + dir + ": " + systemError(GetLastError());
    std::string err;
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = data.size() - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size() - done);
        DWORD wrote = 0;
        if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
            err = "escritura: " + systemError(GetLastError());
            break;
        }
        done += wrote;
    }
    if (err.empty() && !FlushFileBuffers(h)) err = "sincronización: " + systemError(GetLastError());
    if (!CloseHandle(h) && err.empty()) err = "cierre: " + systemError(GetLastError());
    if (err.empty() && !MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = "no se pudo reemplazar " + path + ": " + systemError(GetLastError());
    if (!err.empty()) DeleteFileW(tmp.c_str());
    return err;
}


bool isDirectory(const std::string& path) {
    DWORD a = GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

EntryState entryState(const std::string& path, std::string& error) {
    // The attributes of the entry itself: a link is not followed.
    if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return EntryState::Present;
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryState::Absent;
    error = systemError(code);
    return EntryState::Unknown;
}

std::string createFileExclusive(const std::string& path, std::string_view data, bool& created) {
    created = false;
    // No sharing while it is written; the profile's own access rules leave it to the user.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "no se pudo crear " + path + ": " + systemError(GetLastError());
    created = true;
    std::string err;
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = data.size() - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size() - done);
        DWORD wrote = 0;
        if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
            err = "escritura de " + path + ": " + systemError(GetLastError());
            break;
        }
        done += wrote;
    }
    if (err.empty() && !FlushFileBuffers(h)) err = "sincronización de " + path + ": " + systemError(GetLastError());
    if (!CloseHandle(h) && err.empty()) err = "cierre de " + path + ": " + systemError(GetLastError());
    return err;
}


}  // namespace platform
