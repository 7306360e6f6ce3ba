// How fast bvuserproxy sends a file to the scheduler daemon ("-r"): a file of 1 GiB (or the
// size given, in MiB) goes through the proxy's output pipe as one body (NetFile blocks in XDR
// records of 4096-byte buffers) and is received by a driver that plays the scheduler daemon
// and writes it to /dev/null. Beside it, the baseline of the same run: the same file copied
// through a plain pipe by a child that reads and writes 64 KiB at a time, and the ratio.
//
//   bench_userproxy [MiB]     (default 1024; the user phase runs as the caller, no -i)
//   BREV_BIN_DIR              the programs (default: ../bin beside this program)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ProxyDriver.h"
#include "tests/support/TempDir.h"
#include "wire/UserProxyMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The file through a plain pipe: a child reads it and writes 64 KiB blocks, the parent reads
// them and writes them to /dev/null. Seconds, or -1.
double rawPipe(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) return -1;
    auto t0 = Clock::now();
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        int fd = open(path.c_str(), O_RDONLY);
        std::vector<char> buf(64 * 1024);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            if (write(p[1], buf.data(), (size_t)n) != n) _exit(1);
        _exit(n < 0 ? 1 : 0);
    }
    close(p[1]);
    int null = open("/dev/null", O_WRONLY);
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    while ((n = read(p[0], buf.data(), buf.size())) > 0)
        if (write(null, buf.data(), (size_t)n) != n) break;
    close(p[0]);
    close(null);
    int st = 0;
    waitpid(c, &st, 0);
    auto t1 = Clock::now();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? seconds(t0, t1) : -1;
}

// The file through bvuserproxy -f -r. Seconds, or -1.
double throughProxy(const std::string& path, const std::string& program) {
    brevtest::ProxyDriver d;
    auto t0 = Clock::now();
    if (!d.start({"-f", "-r"}, {}, program)) return -1;
    int ready = -1;
    if (!d.readInt(ready) || ready != 1) return -1;
    brev::wire::ProxyFileLists l;
    l.mode = brev::wire::PROXY_READ;
    l.toRead.insert(string(path.c_str()));
    if (!d.sendLists(l) || !d.readInt(ready) || ready != 1 || !d.sendInt(1)) return -1;
    if (d.receiveFile("/dev/null") < 0) return -1;
    brev::wire::ProxyReply ack;
    if (!d.readReply(ack) || ack.value != 1) return -1;
    int status = d.waitExit(60);
    auto t1 = Clock::now();
    return status == 0 ? seconds(t0, t1) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    std::string bin = getenv("BREV_BIN_DIR") ? getenv("BREV_BIN_DIR") : "";
    if (bin.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string me(self, n > 0 ? (size_t)n : 0);
        bin = me.substr(0, me.rfind('/')) + "/../bin";
    }
    std::string program = bin + "/bvuserproxy";
    brevtest::TempDir dir{"bench_userproxy"};
    std::string file = dir.file("data");
    {
        // Real bytes, so that both runs read the page cache and not holes.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 131 + 7);
        for (long i = 0; i < mib; i++)
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
                fprintf(stderr, "bench_userproxy: cannot write %s\n", file.c_str());
                return 1;
            }
        close(fd);
    }
    double bytes = (double)mib * (1 << 20);
    // One warm-up of each, then the better of two runs.
    rawPipe(file);
    double raw = 1e9, proxy = 1e9;
    for (int i = 0; i < 2; i++) {
        double r = rawPipe(file), p = throughProxy(file, program);
        if (r < 0 || p < 0) {
            fprintf(stderr, "bench_userproxy: a run failed (raw %.3f s, proxy %.3f s)\n", r, p);
            return 1;
        }
        raw = std::min(raw, r);
        proxy = std::min(proxy, p);
    }
    double proxyRate = bytes / proxy / 1e6, rawRate = bytes / raw / 1e6;
    printf("bvuserproxy -r of %ld MiB through the pipes: %.2f s, %.0f MB/s (aim: 500 MB/s or more)\n", mib, proxy,
           proxyRate);
    printf("baseline, the same file through a plain pipe (64 KiB reads and writes): %.2f s, %.0f MB/s; "
           "proxy/baseline %.2f\n",
           raw, rawRate, proxyRate / rawRate);
    return 0;
}
