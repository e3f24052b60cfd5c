// An exclusive lock held on a file by this process, so that processes of one PC can take turns
// on the same local folder; the system lets it go when the process ends in any way.
#pragma once
#include <string>

namespace platform {

class FileLock {
public:
    // Opens (creating it when missing) the file at the UTF-8 path and waits for its lock; with
    // wait false it takes the lock only when free, and busy() tells that another holds it.
    explicit FileLock(const std::string& path, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // "" when the lock is held, else why it could not be taken.
    const std::string& error() const { return error_; }
    bool busy() const { return busy_; }

private:
    std::string error_;
    bool busy_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace platform
