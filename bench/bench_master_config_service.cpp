// RawCfgCmd (79) round trips against the real master of a database configuration of 1,000
// machines, from 16 clients at once, each request from the address of a machine of the
// configuration (so each is served and registered). Baseline of the same run: a plain TCP
// request and reply of the same size on loopback, with the same clients and connections per
// request. Goal: at least 500 round trips per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "master/tests/MasterHarness.h"
#include "tests/support/Munged.h"
#include "tests/support/RunProgram.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

namespace {
constexpr int kMachines = 1000;
constexpr int kClients = 16;
constexpr double kSeconds = 3.0;

std::string addressOf(int i) { return "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Runs `one(client, n)` on every client until the time is up; round trips per second.
template <class F>
double rate(F one, long& failures) {
    // Shared by all client threads, hence atomic. Failed calls are counted apart and do not raise
    // the rate.
    std::atomic<long> done{0}, failed{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c)
        ts.emplace_back([&, c] {
            // The deadline is tested only between calls, so a round trip begun just before it
            // still runs to its end and is counted.
            for (long n = 0; std::chrono::steady_clock::now() < until; ++n) (one(c, n) ? done : failed)++;
        });
    // The clock is read for the rate only after the joins, so the time taken by those last calls
    // is in the divisor too. The joins also make both counters final before they are read.
    for (auto& t : ts) t.join();
    failures = failed;
    return done / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A loopback server that answers every connection's 8-byte request with `size` bytes.
class PlainServer {
public:
    explicit PlainServer(size_t size) : reply_(size, 'x') {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves the port at 0, so bind picks a free one and getsockname has to
        // read it back before port_ is known.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 512);
        // Four workers block in accept on the same socket. With 16 clients, up to twelve
        // connections wait in the listen queue.
        for (int i = 0; i < 4; ++i)
            workers_.emplace_back([this] {
                for (;;) {
                    int c = accept(fd_, nullptr, nullptr);
                    // A failing accept is the only way out of the loop, and the destructor relies
                    // on it to end the workers.
                    if (c < 0) return;
                    char req[8];
                    size_t got = 0;
                    while (got < sizeof req) {
                        ssize_t n = read(c, req + got, sizeof req - got);
                        if (n <= 0) break;
                        got += (size_t)n;
                    }
                    size_t sent = 0;
                    // One write may take only part of the reply, so the loop continues from what
                    // was sent until everything is out or the client is gone.
                    while (sent < reply_.size()) {
                        ssize_t n = write(c, reply_.data() + sent, reply_.size() - sent);
                        if (n <= 0) break;
                        sent += (size_t)n;
                    }
                    close(c);
                }
            });
    }
    ~PlainServer() {
        // The shutdown wakes workers blocked in accept. On Linux close alone would leave them
        // blocked, and the joins below would never return.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        for (auto& t : workers_) t.join();
    }
    int port() const { return port_; }
    // Called by many clients at once: it only reads the members and opens its own connection from
    // the given address, as each RawCfgCmd request does.
    bool roundTrip(const std::string& from) const {
        int fd = brevtest::connectFrom(from.c_str(), port_);
        if (fd < 0) return false;
        char req[8] = {};
        bool ok = write(fd, req, sizeof req) == (ssize_t)sizeof req;
        std::vector<char> buf(reply_.size());
        size_t got = 0;
        // Stops once the expected size has arrived, without waiting for the server to close. An
        // earlier end of stream leaves got short and counts as a failure.
        while (ok && got < buf.size()) {
            ssize_t n = read(fd, buf.data() + got, buf.size() - got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        close(fd);
        return ok && got == buf.size();
    }

private:
    std::string reply_;
    int fd_ = -1, port_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace

int main() {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    mastertest::MasterHarness h;
    int configPort = brevtest::freePort();
    h.cluster().set("MASTER_CONFIG_PORT", std::to_string(configPort));
    h.cluster().set("MASTER_DEBUG", "D_ALWAYS");
    // MAX_STARTERS cycles through 1 to 8, so neighbouring machines differ in their settings.
    for (int i = 0; i < kMachines; ++i)
        h.cluster().machine("m" + std::to_string(i), addressOf(i), {"MAX_STARTERS = " + std::to_string(i % 8 + 1)});
    h.cluster().appendText("[class small]\nNICE = 1\n[class big]\nNICE = 5\n[user alice]\nACCOUNT = a1\n");
    h.write();
    std::string d = h.dir();
    std::ofstream(d + "/odbc.ini") << "[benchmastercfg]\nDriver = SQLite3\nDatabase = " << d << "/cfg.db\n";
    std::ofstream(d + "/Brev.dsn") << "DSN = benchmastercfg\n";
    h.extraEnv = {{"ODBCINI", d + "/odbc.ini"}, {"BREV_DSN_FILE", d + "/Brev.dsn"}};
    // The loader gets the same ODBC settings as the master, so both use the one database.
    std::map<std::string, std::string> env = h.extraEnv;
    env["BREV_CFG"] = h.cluster().masterFile();
    // The configuration has to be in the database before the master starts below.
    if (!brevtest::ranOk(brevtest::runProgram(
            {std::string(BREV_BIN_DIR) + "/bvrconfig", "-i", "-q", "-f", h.cluster().configFile()}, d + "/load.out",
            env))) {
        std::fprintf(stderr, "bvrconfig -i failed:\n%s\n", brevtest::TestCluster::readFile(d + "/load.out").c_str());
        return 1;
    }
    using mastertest::MasterHarness;
    if (!h.start({"-f", "-n"}) || !MasterHarness::waitUntil([&] { return MasterHarness::listening(configPort); }, 60)) {
        std::fprintf(stderr, "the master did not start:\n%s\n", h.masterLog().c_str());
        return 1;
    }

    std::atomic<long> replyBytes{0};
    auto rawCfg = [&](int client, long n) {
        // In the same pass n the 16 clients ask for 16 different machines. Client 3 with n = 2
        // takes machine 35; client 15 with n = 63 reaches 1023 and wraps to 23. A client returns
        // to its first machine after 125 requests, as 125 * 16 is 2000.
        int machine = (int)((client + n * kClients) % kMachines);
        long bytes = 0;
        bool ok = brevtest::sendTransactionFrom(
            addressOf(machine).c_str(), configPort, BV_API_PROCESS, BV_MASTER, transNumber(Trans::RawCfgCmd), nullptr,
            [&](BvStream& s) {
                int ack = -1, count = 0;
                // The reply counts only if it opens with an acknowledgement of 0 and then
                // announces exactly eight data blocks.
                if (!s.route(ack) || ack != 0 || !s.route(count) || count != 8) return false;
                for (int i = 0; i < count; ++i) {
                    // Starts out null so that route supplies the buffer, which is freed here once
                    // its length is added.
                    datum b{nullptr, 0};
                    if (!s.route(b)) return false;
                    bytes += b.dsize;
                    free(b.dptr);
                }
                return true;
            });
        // Only a complete reply sets the size, so a failed request cannot shrink it. It sums the
        // eight block lengths, without the acknowledgement, the count or any framing.
        if (ok) replyBytes = bytes;
        return ok;
    };
    // One exchange first: it gives the reply's size for the baseline.
    if (!rawCfg(0, 0)) {
        std::fprintf(stderr, "RawCfgCmd failed:\n%s\n", h.masterLog().c_str());
        return 1;
    }
    long failedBase = 0, failedRaw = 0;
    double base;
    {
        // Lives only in this block, so its workers are stopped and joined before the RawCfgCmd run
        // is timed.
        PlainServer plain((size_t)replyBytes.load());
        base = rate([&](int client, long n) { return plain.roundTrip(addressOf((int)((client + n * kClients) % kMachines))); },
                    failedBase);
    }
    double raw = rate(rawCfg, failedRaw);
    std::printf("RawCfgCmd round trips (%d machines, %d clients, %ld reply bytes): %8.0f /s   baseline plain TCP "
                "request/reply of the same size: %8.0f /s   ratio %5.2f   failed %ld/%ld   goal >= 500 /s: %s\n",
                kMachines, kClients, replyBytes.load(), raw, base, base > 0 ? raw / base : 0.0, failedRaw, failedBase,
                raw >= 500 ? "met" : "MISSED");
    // A missed goal or failed round trips show only in the printed line; the exit status is 1 just
    // for a setup that failed.
    return 0;
}
