// The save dialog on Linux (a helper program speaking the Windows dialog's protocol) and the safe file write.
#include "platform/dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

std::string saveDialogCommand(const std::string& helper, DialogCommand& out) {
    if (helper.empty()) return "no hay un programa de diálogo configurado (dialog_helper)";
    out.program = helper;
    out.args = {"save"};
    return "";
}

std::string folderDialogCommand(const std::string& helper, DialogCommand& out) {
    if (helper.empty()) return "no hay un programa de diálogo configurado (dialog_helper)";
    out.program = helper;
    out.args = {"folder"};
    return "";
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string writeFileReplacing(const std::string& path, std::string_view data) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string tmpl = (dir == "/" ? "" : dir) + "/.quirsola-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return "no se pudo crear el archivo temporal en " + dir + ": " + std::strerror(errno);
    std::string err;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = std::string("escritura: ") + std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err.empty() && ::fsync(fd) != 0) err = std::string("sincronización: ") + std::strerror(errno);
    if (::close(fd) != 0 && err.empty()) err = std::string("cierre: ") + std::strerror(errno);
    if (err.empty() && std::rename(tmpl.c_str(), path.c_str()) != 0)
        err = "no se pudo reemplazar " + path + ": " + std::strerror(errno);
    if (!err.empty()) {
        ::unlink(tmpl.c_str());
        return err;
    }
    // The rename lives in the folder: until the folder is synced a power cut may bring the old file back.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || ::fsync(dirFd) != 0) err = "sincronización de la carpeta " + dir + ": " + std::strerror(errno);
    if (dirFd >= 0) ::close(dirFd);
    return err;
}


bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

EntryState entryState(const std::string& path, std::string& error) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return EntryState::Present;
    if (errno == ENOENT) return EntryState::Absent;
    error = std::strerror(errno);
    return EntryState::Unknown;
}

std::string createFileExclusive(const std::string& path, std::string_view data, bool& created) {
    created = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "no se pudo crear " + path + ": " + std::strerror(errno);
    created = true;
    std::string err;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = "escritura de " + path + ": " + std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err.empty() && ::fsync(fd) != 0) err = "sincronización de " + path + ": " + std::strerror(errno);
    if (::close(fd) != 0 && err.empty()) err = "cierre de " + path + ": " + std::strerror(errno);
    return err;
}


}  // namespace platform
