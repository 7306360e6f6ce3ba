// How fast a job's output file goes home: one file of 1 GiB (or the size given, in MiB) read by
// a bvuserproxy "-r" child in the tree of the cluster that ran the job, relayed by that side's
// daemon code (PipedNetFile::forward, the per-file ready flags) onto a loopback TCP connection,
// relayed again on the other side into a bvuserproxy "-w" child that writes it at its local path
// (a temporary beside it, renamed into place). Both relays run in this process, each on its own
// thread, as the two scheduler daemons do; the connection is plain TCP (the daemons' TLS is not
// part of the figure). Beside it, interleaved round by round, the baseline of the same run: a
// plain copy of the same file on the same disk (read and write 64 KiB at a time).
//
//   bench_cluster_files [MiB] [rounds]   (default 1024 and 3; the children run as the caller)
//   BREV_BIN_DIR                         the programs (default: ../bin beside this program)
//   BENCH_DIR                            where the files go (default: a temporary directory)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/BvError.h"
#include "tests/support/ProxyDriver.h"
#include "tests/support/TempDir.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/PipedNetFile.h"
#include "wire/UserProxyMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A plain copy on the same disk. Seconds, or -1.
double plainCopy(const std::string& from, const std::string& to) {
    auto t0 = Clock::now();
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) return -1;
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    bool ok = true;
    while ((n = read(in, buf.data(), buf.size())) > 0)
        if (write(out, buf.data(), (size_t)n) != n) ok = false;
    ok = ok && n == 0 && close(out) == 0;
    close(in);
    auto t1 = Clock::now();
    unlink(to.c_str());
    return ok ? seconds(t0, t1) : -1;
}

// A connected loopback TCP pair: [0] the sending daemon's end, [1] the receiving one's.
bool tcpPair(int fds[2]) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr*)&a, &len) != 0)
        return false;
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[0], (sockaddr*)&a, sizeof a) != 0) return false;
    fds[1] = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    for (int i = 0; i < 2; i++) setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fds[1] >= 0;
}

bool sendInt(BvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

bool readInt(BvStream& s, int& v, bool skipBefore) {
    s.decode();
    if (skipBefore && !s.skiprecord()) return false;
    return s.route(v) != 0;
}

// The file from `source` through both children to `destination`. Seconds, or -1.
double throughBothProxies(const std::string& source, const std::string& destination, const std::string& program) {
    int fds[2];
    if (!tcpPair(fds)) return -1;
    BvStream sending(new FileDesc(fds[0]), true, 4096, 4096), receiving(new FileDesc(fds[1]), true, 4096, 4096);
    brevtest::ProxyDriver reader, writer;
    auto t0 = Clock::now();
    if (!reader.start({"-f", "-r"}, {}, program) || !writer.start({"-f", "-w"}, {}, program)) return -1;
    int ready = 0;
    if (!reader.readInt(ready) || ready != 1 || !writer.readInt(ready) || ready != 1) return -1;
    bool okSend = false, okReceive = false;
    // The sending daemon: the child's ready flag to the peer, the peer's answer to the child,
    // then the body from the child's pipe onto the connection.
    std::thread send([&] {
        brev::wire::ProxyFileLists l;
        l.mode = brev::wire::PROXY_READ;
        l.toRead.insert(string(source.c_str()));
        int flag = 0, go = 0;
        if (!reader.sendLists(l) || !reader.readInt(flag) || flag != 1 || !sendInt(sending, flag)) return;
        if (!readInt(sending, go, false) || !sending.skiprecord() || go != 1 || !reader.sendInt(1)) return;
        reader.fromChild().decode();
        if (!reader.fromChild().skiprecord()) return;
        try {
            PipedNetFile(source.c_str(), nullptr, reader.fromChild(), sending).forward();
        } catch (BvError&) {
            return;
        }
        brev::wire::ProxyReply ack;
        okSend = reader.readReply(ack) && ack.value == 1;
    });
    // The receiving daemon: the peer's flag, its child's ready flag to the peer, the body from
    // the connection into the child's pipe, the child's acknowledgements.
    std::thread receive([&] {
        brev::wire::ProxyFileLists l;
        l.mode = brev::wire::PROXY_WRITE;
        l.toWrite.insert(string(destination.c_str()));
        int flag = 0, childReady = 0;
        if (!writer.sendLists(l) || !readInt(receiving, flag, false) || flag != 1) return;
        if (!writer.readInt(childReady) || childReady != 1 || !sendInt(receiving, childReady)) return;
        receiving.decode();
        if (!receiving.skiprecord()) return;
        try {
            PipedNetFile(destination.c_str(), nullptr, receiving, writer.toChild()).forward();
        } catch (BvError&) {
            return;
        }
        brev::wire::ProxyReply fileAck, last;
        okReceive = writer.readReply(fileAck) && fileAck.value == 1 && writer.readReply(last) && last.value == 1;
    });
    send.join();
    receive.join();
    int a = reader.waitExit(60), b = writer.waitExit(60);
    auto t1 = Clock::now();
    unlink(destination.c_str());
    if (!okSend || !okReceive || a != 0 || b != 0) {
        fprintf(stderr, "bench_cluster_files: the relay failed (send %d, receive %d, exits %d %d)\n%s%s", okSend,
                okReceive, a, b, reader.stderrText().c_str(), writer.stderrText().c_str());
        return -1;
    }
    return seconds(t0, t1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: bench_cluster_files [MiB] [rounds]\n");
        return 2;
    }
    std::string bin = getenv("BREV_BIN_DIR") ? getenv("BREV_BIN_DIR") : "";
    if (bin.empty()) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string me(self, n > 0 ? (size_t)n : 0);
        bin = me.substr(0, me.rfind('/')) + "/../bin";
    }
    std::string program = bin + "/bvuserproxy";
    brevtest::TempDir dir{"bench_cluster_files"};
    std::string base = getenv("BENCH_DIR") ? getenv("BENCH_DIR") : dir.path();
    std::string source = base + "/beta.out", destination = base + "/alpha.out", copy = base + "/copy.out";
    {
        // Real bytes, so that every run reads the page cache and not holes.
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 131 + 7);
        for (long i = 0; i < mib; i++)
            if (fd < 0 || write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
                fprintf(stderr, "bench_cluster_files: cannot write %s\n", source.c_str());
                if (fd >= 0) close(fd);
                unlink(source.c_str());
                return 1;
            }
        close(fd);
    }
    double bytes = (double)mib * (1 << 20);
    std::vector<double> base_, relay;
    plainCopy(source, copy);  // warm-up
    int rc = 0;
    for (int i = 0; i < rounds && rc == 0; i++) {
        double c = plainCopy(source, copy), r = throughBothProxies(source, destination, program);
        if (c < 0 || r < 0) {
            fprintf(stderr, "bench_cluster_files: round %d failed (copy %.3f s, relay %.3f s)\n", i + 1, c, r);
            rc = 1;
            break;
        }
        base_.push_back(bytes / c / 1e6);
        relay.push_back(bytes / r / 1e6);
    }
    unlink(source.c_str());
    unlink(destination.c_str());
    unlink(copy.c_str());
    if (rc) return rc;
    auto mm = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    printf("output file of %ld MiB home through both bvuserproxy children and two relays over loopback TCP: "
           "min %.0f / median %.0f / max %.0f MB/s over %d rounds (aim: 200 MB/s)\n",
           mib, mm(relay).first, median(relay), mm(relay).second, rounds);
    printf("baseline, a plain copy of the same file on the same disk (64 KiB reads and writes): "
           "min %.0f / median %.0f / max %.0f MB/s; relay/baseline (medians) %.2f\n",
           mm(base_).first, median(base_), mm(base_).second, median(relay) / median(base_));
    return 0;
}
