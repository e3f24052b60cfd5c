// The native save dialog and the safe writing of the file chosen in it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How the save dialog is started. The suggested name travels only in the environment variable
// QUIRSOLA_EXPORT_NAME; the program writes the chosen path, UTF-8 then Base64, to standard
// output, and nothing when the user cancels.
struct DialogCommand {
    std::string program;
    std::vector<std::string> args;
};

// Windows: Windows PowerShell with the fixed Windows Forms script (error "Windows no encontrado"
// when SystemRoot is empty). Elsewhere: the configured helper program with the argument "save"
// (error when none is configured). Returns "" or the error.
std::string saveDialogCommand(const std::string& helper, DialogCommand& out);

// The folder dialog, same protocol: the start folder travels in QUIRSOLA_EXPORT_FOLDER (empty for
// none) and the chosen folder comes back as Base64 of its UTF-8 path. Windows: Windows PowerShell
// with the fixed folder-browser script. Elsewhere: the helper program with the argument "folder".
std::string folderDialogCommand(const std::string& helper, DialogCommand& out);

// Whether the path is absolute in this system's sense.
bool isAbsolutePath(std::string_view path);

// Writes data to path through a new temporary file ".quirsola-*" in the same folder: written,
// flushed to stable storage, closed, then renamed over the path (replacing a file there), the
// rename itself made durable (the folder synced; on Windows a write-through move).
// The temporary file is removed on every way out. Returns "" or the error text.
std::string writeFileReplacing(const std::string& path, std::string_view data);

// Whether the path names an existing directory (links followed).
bool isDirectory(const std::string& path);

// Whether anything (file, folder or link, the link itself) is present under the path.
enum class EntryState { Absent, Present, Unknown };
EntryState entryState(const std::string& path, std::string& error);

// Creates a new file (failing when the name exists), write-only with access for the owner only,
// writes all the bytes, flushes them to stable storage and closes it. `created` turns true as soon
// as the file exists, so a caller can remove exactly the files it made. Returns "" or the error;
// a write or flush failure is reported in preference to a close failure.
std::string createFileExclusive(const std::string& path, std::string_view data, bool& created);

}  // namespace platform
