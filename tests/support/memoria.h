// Test support: a program's resident memory, read from /proc, and the wait for it to come back.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qztest {

// The resident size of a process, in KiB (VmRSS of /proc), or -1.
inline long residenteKB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Waits for the resident size to fall to `hastaKB` or below (at most `tope`, a bound for a
// program that never gives its memory back); the size last read.
inline long residenteTrasBajar(pid_t pid, long hastaKB, std::chrono::seconds tope = std::chrono::seconds(60)) {
    long ahora = residenteKB(pid);
    for (auto fin = std::chrono::steady_clock::now() + tope; ahora > hastaKB && std::chrono::steady_clock::now() < fin;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ahora = residenteKB(pid);
    }
    return ahora;
}

}  // namespace qztest
