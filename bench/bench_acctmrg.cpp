// The history merge's transfer rate: bvracctmrg (the real program) fetches the history files
// of three scheduler daemons (fake ones on three loopback addresses that answer GetHistory
// with a file of job history records) and appends them, synced, to one global file. Beside
// it, the same run's baseline: the same bytes written to one file in 64 KiB blocks and synced.
//
//   bench_acctmrg [records]     (default 100000, spread over the three hosts; needs root)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/TransAction.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/FakeHistory.h"
#include "tests/support/Munged.h"
#include "tests/support/RunProgram.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/ScheddAdminMessages.h"

namespace bw = brev::wire;
using Clock = std::chrono::steady_clock;

namespace {

// A history file of `n` records: one job with the step that ended, one XDR record each.
long long writeHistory(const std::string& path, int n, int first) {
    FileDesc* fd = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return -1;
    {
        BvStream s(fd, false);
        s.encode();
        for (int i = 0; i < n; ++i) {
            Job* job = Job::createNew();
            job->get_ref("bench");
            job->number = first + i;
            job->submitHost = job->scheddHost = "h1";
            job->owner = "someone";
            job->jobName = "history-record";
            Step* st = Step::createNew();
            job->addStep(st);
            st->number(0);
            Element* e = job;
            s.route(e);
            s.endofrecord(TRUE);
            job->rel_ref("bench");
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

double rawWriteRate(const std::vector<std::string>& files, const std::string& out) {
    auto t0 = Clock::now();
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    long long bytes = 0;
    std::vector<char> buf(64 * 1024);
    for (const std::string& f : files) {
        int i = open(f.c_str(), O_RDONLY);
        ssize_t r;
        while ((r = read(i, buf.data(), buf.size())) > 0) bytes += write(o, buf.data(), (size_t)r);
        close(i);
        fsync(o);
    }
    close(o);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    unlink(out.c_str());
    return bytes / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (geteuid() != 0) {
        std::printf("bench_acctmrg: needs root (the merge is an administrator's command)\n");
        return 0;
    }
    // The command and the fake daemons prove their senders through a credential service of the run.
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    brevtest::TestCluster cluster;
    const std::string d = cluster.dir();
    std::vector<std::unique_ptr<brevtest::FakeHistory>> peers;
    std::vector<std::string> files;
    long long total = 0;
    cluster.set("BREV_ADMIN", "root");
    cluster.machine("here", "127.0.0.1");
    for (int h = 0; h < 3; ++h) {
        std::string name = "h" + std::to_string(h + 1);
        std::string file = d + "/" + name + ".history";
        int n = records / 3 + (h < records % 3 ? 1 : 0);
        total += writeHistory(file, n, h * records + 1);
        files.push_back(file);
        std::string address = "127.0.0." + std::to_string(h + 2);
        peers.emplace_back(new brevtest::FakeHistory(file, address.c_str()));
        cluster.machine(name, address, {"SCHEDD_STREAM_PORT = " + std::to_string(peers.back()->peer.port())});
    }
    cluster.write();
    mkdir((d + "/global").c_str(), 0755);
    std::string bin = getenv("BREV_BIN_DIR") ? getenv("BREV_BIN_DIR") : BREV_BIN_DIR;
    auto t0 = Clock::now();
    int st = brevtest::runProgram({bin + "/bvracctmrg", "-h", "h1", "h2", "h3", "-d", d + "/global"},
                                  d + "/acctmrg.out", cluster.env("here"));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!brevtest::ranOk(st)) {
        std::printf("bvracctmrg failed:\n%s\n", brevtest::TestCluster::readFile(d + "/acctmrg.out").c_str());
        return 1;
    }
    // The figure counts only when every byte arrived in the global file.
    long long merged = 0;
    if (DIR* g = opendir((d + "/global").c_str())) {
        while (struct dirent* e = readdir(g)) {
            struct stat st;
            if (e->d_name[0] != '.' && stat((d + "/global/" + e->d_name).c_str(), &st) == 0) merged += st.st_size;
        }
        closedir(g);
    }
    if (merged != total) {
        std::printf("bvracctmrg merged %lld of %lld bytes\n", merged, total);
        return 1;
    }
    double rate = total / secs / 1e6;
    double base = rawWriteRate(files, d + "/baseline");
    std::printf("bvracctmrg: %d history records from 3 hosts, %.1f MB in %.3f s: %.1f MB/s\n", records, total / 1e6,
                secs, rate);
    std::printf("baseline (same bytes written in 64 KiB blocks and synced): %.1f MB/s; ratio %.2f\n", base,
                base > 0 ? rate / base : 0.0);
    return 0;
}
