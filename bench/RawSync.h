// The same-run baseline of a durable write: one thread writing a small file and syncing it
// (write + fdatasync), as fast as it can, in a directory (the one a daemon writes its queue to).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

inline double rawSyncRate(const std::string& dir, double seconds) {
    using Clock = std::chrono::steady_clock;
    std::string path = dir + "/raw_sync_probe";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    char block[512];
    memset(block, 'x', sizeof block);
    long n = 0;
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pwrite(fd, block, sizeof block, (off_t)(n % 64) * (off_t)sizeof block) != (ssize_t)sizeof block) break;
        if (fdatasync(fd) != 0) break;
        n++;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    unlink(path.c_str());
    return secs > 0 ? n / secs : 0;
}
