// The same-run baseline of a durable write: one thread writing a small file and syncing it
// (write + fdatasync), as fast as it can, in a directory (the one a daemon writes its queue to).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The same-run baseline of a new file: `threads` threads creating `count` small files in all
// in one directory (open with O_CREAT|O_EXCL, a 512-byte write, close), as a daemon's
// connections create their spool files side by side. Files per second. The files stay until
// removeCreated, so that their removal does not weigh on what is measured there meanwhile.
inline std::string createdProbe(const std::string& dir, int i) { return dir + "/raw_create_probe." + std::to_string(i); }

inline double rawCreateRate(const std::string& dir, int count, int threads) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> next{0}, made{0};
    auto create = [&] {
        char block[512];
        memset(block, 'x', sizeof block);
        for (int i; (i = next++) < count;) {
            int fd = open(createdProbe(dir, i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (write(fd, block, sizeof block) == (ssize_t)sizeof block) made++;
            close(fd);
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) ts.emplace_back(create);
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return made == count && secs > 0 ? made / secs : 0;
}

inline void removeCreated(const std::string& dir, int count) {
    for (int i = 0; i < count; i++) unlink(createdProbe(dir, i).c_str());
}
