// Child processes for tests.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qztest {

bool Child::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd < 0) return false;
        pollfd p{outFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(outFd, buf, sizeof buf);
        if (n <= 0) return output.find(text) != std::string::npos;
        output.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void Child::kill() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
    if (outFd >= 0) {
        close(outFd);
        outFd = -1;
    }
}

Child spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& errFile) {
    int fds[2];
    Child c;
    if (pipe(fds) != 0) return c;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (auto& e : env) envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        c.pid = pid;
        c.outFd = fds[0];
    } else {
        close(fds[0]);
    }
    close(fds[1]);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

std::string sh(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // A command the shell never ran (one longer than the system takes, or no process left) is a
    // failure, never a silent success.
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string tempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    char* d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

}  // namespace qztest
