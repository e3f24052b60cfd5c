// The Windows form of the file lock: LockFileEx on a handle kept open while the lock is held.
#include "platform/file_lock.h"

#include "platform/windows/wintext.h"

namespace platform {

FileLock::FileLock(const std::string& path, bool wait) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = "no se pudo abrir " + path + ": " + systemError(GetLastError());
        return;
    }
    OVERLAPPED ov{};
    if (!LockFileEx(h, wait ? LOCKFILE_EXCLUSIVE_LOCK : LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD e = GetLastError();
        busy_ = e == ERROR_LOCK_VIOLATION;
        error_ = "no se pudo bloquear " + path + ": " + systemError(e);
        CloseHandle(h);
        return;
    }
    handle_ = h;
}

FileLock::~FileLock() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));  // closing the handle releases the lock
}

}  // namespace platform
