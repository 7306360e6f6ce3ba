#include "FakePeer.h"
#include "Munged.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"
#include "daemon/TransAction.h"
#include "Wait.h"

namespace brevtest {

int listenOn(const char* address, int port, int* chosen, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    if (chosen) *chosen = ntohs(a.sin_port);
    return fd;
}

namespace {
bool bindable(const char* address, int port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// The low end of the kernel's range for outgoing connections' ports.
int ephemeralLow() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(f >> low) || low < 12000) low = 32768;
    return low;
}
}  // namespace

// A port held for this test process: a lock file per port in a directory every test
// process shares, locked for as long as the process lives. Two test processes of a parallel
// run can then never be given the same port, so the daemons of one test never reach another's.
static bool reservePort(int port) {
    static const char* dir = "/tmp/brevtest-ports";
    static std::vector<int> held;  // the locked descriptors, kept open to the end
    mode_t old = umask(0);
    mkdir(dir, 01777);
    umask(old);
    std::string path = std::string(dir) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

// A port is taken from below the range the kernel gives outgoing connections: between its
// choice here and the daemon's bind, a busy daemon's own connections could otherwise take it.
// Ports free for stream and datagram use alike, never the same twice in one test program nor
// in two test programs that run at once.
int freePort(const char* address) {
    static std::mutex mu;
    static std::set<int> given;
    static std::mt19937 rng((unsigned)std::random_device{}() ^ (unsigned)getpid());
    std::lock_guard<std::mutex> g(mu);
    const int low = 10000, high = ephemeralLow() - 1;
    for (int tries = 0; tries < 5000; tries++) {
        int p = low + (int)(rng() % (unsigned)(high - low + 1));
        if (given.count(p)) continue;
        if (!bindable(address, p, SOCK_STREAM) || !bindable(address, p, SOCK_DGRAM)) continue;
        if (!reservePort(p)) continue;
        given.insert(p);
        return p;
    }
    return 0;
}

FakePeer::FakePeer(const char* address, int port) {
    listenFd_ = listenOn(address, port, &port_);
    if (listenFd_ >= 0) acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() {
    stop_ = true;
    if (listenFd_ >= 0) {
        shutdown(listenFd_, SHUT_RDWR);
        close(listenFd_);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

void FakePeer::on(int number, Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handlers_[number] = std::move(h);
}

std::vector<int> FakePeer::received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

int FakePeer::count(int number) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (int r : received_) n += r == number;
    return n;
}

bool FakePeer::waitFor(int number, int times, int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return served_[number] >= times; });
}

void FakePeer::acceptLoop() {
    while (!stop_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stop_) return;
            continue;
        }
        std::lock_guard<std::mutex> g(mu_);
        int order = ++accepted_;
        workers_.emplace_back([this, fd, order] { serve(fd, order); });
    }
}

namespace {
thread_local int tConnectionOrder = 0;
}  // namespace

int FakePeer::connectionOrder() { return tConnectionOrder; }

void FakePeer::serve(int fd, int order) {
    tConnectionOrder = order;
    FileDesc* f = new FileDesc(fd);
    f->setReadTimeout(30);
    {
        BvStream s(f, true);
        for (;;) {
            // The stream starts at the first record; each request's rest is skipped after
            // it has been served.
            s.decode();
            if (!s.routeHeader()) break;
            int number = routeNumber(s.routeWord());
            if (number == 0) break;
            Handler h;
            {
                std::lock_guard<std::mutex> g(mu_);
                received_.push_back(number);
                auto it = handlers_.find(number);
                if (it != handlers_.end()) h = it->second;
            }
            if (h) h(number, s);
            s.decode();
            s.skiprecord();
            {
                std::lock_guard<std::mutex> g(mu_);
                served_[number]++;
            }
            cv_.notify_all();
        }
    }
}

std::function<bool(BvStream&)> skippingRest(const std::function<bool(BvStream&)>& reply) {
    if (!reply) return nullptr;
    return [reply](BvStream& s) {
        bool ok = reply(s);
        s.skiprecord();
        return ok;
    };
}

namespace {
thread_local int tClientVersion = 203;
}

ClientVersion::ClientVersion(int version) : old_(tClientVersion) { tClientVersion = version; }
ClientVersion::~ClientVersion() { tClientVersion = old_; }

// One transaction on a connection, then the end of the batch.
bool exchangeOn(FileDesc* f, int sender, int receiver, int number, const std::function<bool(BvStream&)>& body,
                const std::function<bool(BvStream&)>& reply, int timeout) {
    f->setReadTimeout(timeout);
    BvStream s(f, true);
    s.setHeaderVersion(tClientVersion);
    s.encode();
    s.setRouteWord(routeWord(sender, receiver, number));
    bool ok = s.routeHeader() && (!body || body(s)) && s.endofrecord(TRUE);
    if (ok && reply) {
        s.decode();
        ok = reply(s);
    }
    s.encode();
    s.setRouteWord(routeWord(sender, receiver, 0));
    s.routeHeader();
    s.endofrecord(TRUE);
    return ok;
}

bool sendTransaction(const char* host, int port, int sender, int receiver, int number,
                     const std::function<bool(BvStream&)>& body,
                     const std::function<bool(BvStream&)>& reply) {
    FileDesc* f = FileDesc::connectTcp(host, port, 10);
    return f && exchangeOn(f, sender, receiver, number, body, reply, 30);
}

bool runAsUser(const std::string& user, const std::function<void()>& fn) {
    struct passwd* pw = getpwnam(user.c_str());
    if (!pw) return false;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    bool ok = false;
    // The raw calls change the credentials of the calling thread only (the C library's
    // wrappers would change every thread's).
    std::thread t([&] {
        if (syscall(SYS_setresgid, (gid_t)-1, gid, (gid_t)-1) != 0) return;
        if (syscall(SYS_setresuid, (uid_t)-1, uid, (uid_t)-1) != 0) {
            syscall(SYS_setresgid, (gid_t)-1, (gid_t)0, (gid_t)-1);
            return;
        }
        fn();
        syscall(SYS_setresuid, (uid_t)-1, (uid_t)0, (uid_t)-1);
        syscall(SYS_setresgid, (gid_t)-1, (gid_t)0, (gid_t)-1);
        ok = true;
    });
    t.join();
    return ok;
}

int connectFrom(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    // The port is chosen at connect for the whole address pair: a port chosen at bind could
    // not be one of the many that loopback connections of parallel tests leave waiting.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(fd, (sockaddr*)&src, sizeof src) != 0 || connect(fd, (sockaddr*)&dst, sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool announceJobFrom(const char* from, int port, Element* job) {
    int answer = -99;
    bool ok = sendTransactionFrom(
        from, port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::CMJobArrived),
        [&](BvStream& s) {
            Element* ending = Element::allocate_int(9);
            bool r = s.route(job) && s.route(ending);
            ending->deallocate();
            return r;
        },
        [&](BvStream& s) { return s.route(answer) && s.skiprecord(); });
    return ok && answer == 1;
}

std::string bytesWritten(const std::function<bool(FileDesc*)>& write) {
    // A loopback connection, since only a connection between machines carries a credential.
    int port = 0;
    int listener = listenOn("127.0.0.1", 0, &port, 1);
    if (listener < 0) return "";
    int sv[2] = {connectFrom("127.0.0.1", port), -1};
    if (sv[0] >= 0) sv[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (sv[0] < 0 || sv[1] < 0) {
        if (sv[0] >= 0) ::close(sv[0]);
        return "";
    }
    std::string bytes;
    // Read on a thread of its own, so that what is larger than the socket's buffer is taken.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) bytes.append(buf, (size_t)n);
    });
    bool ok = write(new FileDesc(sv[0]));  // closes sv[0]
    reader.join();
    ::close(sv[1]);
    return ok ? bytes : std::string();
}

std::string requestBytes(int sender, int receiver, int number, const std::function<bool(BvStream&)>& body) {
    return bytesWritten([&](FileDesc* f) { return exchangeOn(f, sender, receiver, number, body, nullptr); });
}

bool sendTransactionFrom(const char* from, int port, int sender, int receiver, int number,
                         const std::function<bool(BvStream&)>& body,
                         const std::function<bool(BvStream&)>& reply, int timeout) {
    int fd = connectFrom(from, port);
    return fd >= 0 && exchangeOn(new FileDesc(fd), sender, receiver, number, body, reply, timeout);
}

bool sendServedFrom(const char* from, int port, int sender, int receiver, int number,
                    const std::function<bool(BvStream&)>& body, int timeout) {
    int fd = connectFrom(from, port);
    if (fd < 0) return false;
    // A second descriptor keeps the connection open after the exchange closes its own, to see
    // the receiver's end of it.
    int watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    bool ok = exchangeOn(new FileDesc(fd), sender, receiver, number, body, nullptr, timeout) && watch >= 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    bool closed = false;
    while (ok && !closed) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        pollfd p{watch, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[256];
        ssize_t n = recv(watch, buf, sizeof buf, 0);
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
        if (n < 0 && errno != EINTR && !closed) break;
    }
    if (watch >= 0) ::close(watch);
    return ok && closed;
}

Daemon::~Daemon() {
    if (pid_ > 0 && running()) stop(SIGTERM, 10);
    if (pid_ > 0 && running()) stop(SIGKILL, 10);
}

bool Daemon::start(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& stdoutFile) {
    std::string path = program.find('/') == std::string::npos
                           ? std::string(BREV_BIN_DIR) + "/" + program
                           : program;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    status_ = -1;  // a daemon started again on the same object is a new one to stop
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test that is killed (a time-out) cannot stop its daemons: they end with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) _exit(127);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (!stdoutFile.empty()) {
            int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return true;
}

bool Daemon::running() {
    if (pid_ <= 0) return false;
    if (status_ != -1) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return r == 0;
}

int Daemon::waitExit(int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!running()) return status_;
        usleep(20000);
    }
    return -1;
}

int Daemon::stop(int sig, int seconds) {
    if (!running()) return status_;
    kill(pid_, sig);
    int st = waitExit(seconds);
    if (st == -1) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitExit(5);
    }
    // whatever it started in its own group goes too
    kill(-pid_, SIGKILL);
    return st;
}

TestCluster::TestCluster() {
    char tmpl[] = "/tmp/brevtest.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) {
        // Never the shared /tmp itself: its mode would change and it would be removed at the end.
        fprintf(stderr, "TestCluster: cannot make a directory below /tmp: %s\n", strerror(errno));
        abort();
    }
    dir_ = d;
    chmod(dir_.c_str(), 0755);
    if (!testMungeSocket().empty()) set("MUNGE_SOCKET", testMungeSocket());
}

namespace {
// The lines of the daemons' logs under `dir` (two levels down at most) where a daemon wrote a
// route header the transaction list does not name it the sender of (wire/NetStream.cpp).
std::string unlistedSends(const std::string& dir, int depth = 0) {
    std::string found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < 2) found += unlistedSends(path, depth + 1);
        } else if (S_ISREG(st.st_mode) && n.find("Log") != std::string::npos && st.st_size < (64 << 20)) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line))
                if (line.find("which the transaction list does not name among its senders") != std::string::npos)
                    found += path + ": " + line + "\n";
        }
    }
    closedir(d);
    return found;
}
}  // namespace

TestCluster::~TestCluster() {
    // Every route header the test's daemons wrote names a sender the list gives its number.
    std::string unlisted = unlistedSends(dir_);
    if (!unlisted.empty()) ADD_FAILURE() << "sends outside the transaction list:\n" << unlisted;
    if (getenv("BREV_KEEP_TEST_DIR")) return;
    // A failed test leaves its daemons' logs and spool behind for whoever looks into it.
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "The files of the failed test are kept in %s\n", dir_.c_str());
        return;
    }
    // The directory holds only what the test's daemons wrote.
    removeTree(dir_);
}

void TestCluster::usePrograms(std::initializer_list<const char*> keywords) {
    static const std::map<std::string, std::string> programs{
        {"MASTER", "Brev_master"},          {"NEGOTIATOR", "Brev_negotiator"},
        {"SCHEDD", "Brev_schedd"},          {"STARTD", "Brev_startd"},
        {"STARTER", "Brev_starter"},        {"RESOURCE_MGR", "Brev_resource_mgr"},
        {"REGION_MGR", "Brev_region_mgr"},  {"KBDD", "Brev_kbdd"}};
    for (const char* k : keywords) set(k, std::string(BREV_BIN_DIR) + "/" + programs.at(k));
}

void TestCluster::set(const std::string& keyword, const std::string& value) {
    for (auto& kv : globals_)
        if (kv.first == keyword) {
            kv.second = value;
            return;
        }
    globals_.push_back({keyword, value});
}

void TestCluster::machine(const std::string& name, const std::string& address,
                          const std::vector<std::string>& lines) {
    std::vector<std::string> all{"ADDRESS = " + address};
    all.insert(all.end(), lines.begin(), lines.end());
    machines_.push_back({name, all});
}

void TestCluster::write() {
    std::ofstream c(configFile());
    c << "# written by the test\n";
    for (auto& [k, v] : globals_) c << k << " = " << v << "\n";
    for (auto& [name, lines] : machines_) {
        c << "\n[machine " << name << "]\n";
        for (auto& l : lines) c << l << "\n";
    }
    c << trailer_;
    c.close();
    std::ofstream m(masterFile());
    m << "BrevConfig = " << configFile() << "\n";
    m << "BrevDB = none\n";
}

void TestCluster::addLines(const std::string& name, const std::vector<std::string>& lines) {
    for (auto& [n, l] : machines_)
        if (n == name) l.insert(l.end(), lines.begin(), lines.end());
}

std::map<std::string, std::string> TestCluster::env(const std::string& host) const {
    return {{"BREV_CFG", masterFile()}, {"BREV_HOSTNAME", host}};
}

std::string TestCluster::readFile(const std::string& path) { return brevtest::readFile(path); }

bool TestCluster::waitForText(const std::string& path, const std::string& text, int seconds) {
    return brevtest::waitForText(path, text, std::chrono::seconds(seconds));
}

int TestCluster::countOf(const std::string& path, const std::string& text) {
    return brevtest::countOf(readFile(path), text);
}

bool TestCluster::waitForCount(const std::string& path, const std::string& text, int n, int seconds) {
    return brevtest::waitForCount(path, text, n, std::chrono::seconds(seconds));
}

}  // namespace brevtest
