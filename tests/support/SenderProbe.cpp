#include "SenderProbe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "FakePeer.h"
#include "OneMachine.h"
#include "RunProgram.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

namespace brevtest {

namespace {
const ProbePeer kPeers[] = {
    {PeerKind::ThisMachine, "node1", "127.0.0.1"},
    {PeerKind::ClusterMachine, "node2", "127.0.0.2"},
    {PeerKind::CentralManager, "cm1", "127.0.0.3"},
    {PeerKind::CmCandidate, "cm2", "127.0.0.4"},
    {PeerKind::ResourceManager, "rm1", "127.0.0.5"},
    {PeerKind::RmCandidate, "rm2", "127.0.0.6"},
};

// Sends the header, an empty record and the end of the batch on a connected socket, then
// reads until the daemon closes it.
bool drainOn(FileDesc* f, int sender, int receiver, int number) {
    int fd = f->fd();
    f->setReadTimeout(30);
    BvStream s(f, true);
    s.encode();
    s.setRouteWord(routeWord(sender, receiver, number));
    // Both records go in one write: a daemon that ends the connection after the first cannot
    // make the second fail.
    bool ok = s.routeHeader() && s.endofrecord(FALSE);
    s.setRouteWord(routeWord(sender, receiver, Trans::EndOfTransmission));
    ok = ok && s.routeHeader() && s.endofrecord(TRUE);
    ::shutdown(fd, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    return ok;
}

bool exchangeAndDrain(int fd, int sender, int receiver, int number) {
    return drainOn(new FileDesc(fd), sender, receiver, number);
}

bool runIp(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    return ranOk(runProgram(args));
}

// Namespaces of test processes that died (the name carries the pid).
void removeStale() {
    DIR* d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("brevout", 0) != 0) continue;
        pid_t pid = (pid_t)atol(n.c_str() + 7);
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    closedir(d);
    for (auto& n : stale) runIp({"netns", "delete", n});
}
}  // namespace

const ProbePeer* probePeers(int& count) {
    count = (int)(sizeof kPeers / sizeof kPeers[0]);
    return kPeers;
}

std::string probeCentralManagers() { return "cm1 cm2"; }
std::string probeResourceManagers() { return "rm1 rm2"; }

const char* peerKindText(PeerKind kind) {
    switch (kind) {
        case PeerKind::ThisMachine: return "this machine";
        case PeerKind::ClusterMachine: return "another machine of the cluster";
        case PeerKind::CentralManager: return "the central manager";
        case PeerKind::CmCandidate: return "a central manager candidate";
        case PeerKind::ResourceManager: return "the resource manager";
        case PeerKind::RmCandidate: return "a resource manager candidate";
    }
    return "?";
}

bool ruleAdmits(Sender rule, PeerKind kind) {
    switch (rule) {
        case Sender::Cluster:
        case Sender::ClusterOrGateway:  // as a machine of the cluster
        case Sender::AnyUser:
        case Sender::Administrator:  // the probes run as root, an administrator of the tests' clusters
            return true;
        case Sender::ThisMachine:
        case Sender::LocalMaster:
            return kind == PeerKind::ThisMachine;
        case Sender::RegionCandidate:
            return false;
        case Sender::CentralManager:
            return kind == PeerKind::CentralManager;
        case Sender::ResourceManager:
            return kind == PeerKind::ResourceManager;
        case Sender::CmCandidate:
            return kind == PeerKind::CentralManager || kind == PeerKind::CmCandidate;
        case Sender::RmCandidate:
            return kind == PeerKind::ResourceManager || kind == PeerKind::RmCandidate;
        case Sender::LocalSocket:
        case Sender::DaemonSocket:  // the probes come over TCP
        case Sender::RemoteGateway:  // none of the probes is another cluster's gateway over TLS
        case Sender::RemoteCentralManager:
            return false;
    }
    return false;
}

int refusalsOf(const std::string& logText, int number) {
    std::string key = "Transaction " + std::to_string(number) + " (";
    std::istringstream in(logText);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(key) != std::string::npos && line.find("refused: only") != std::string::npos) n++;
    return n;
}

bool probeOn(FileDesc* connection, int sender, int receiver, int number) {
    return connection && drainOn(connection, sender, receiver, number);
}

void useProbePeers(TestCluster& cluster) {
    for (const ProbePeer& p : kPeers)
        if (p.kind != PeerKind::ThisMachine) cluster.machine(p.machine, p.address);
    cluster.set("CENTRAL_MANAGER_LIST", probeCentralManagers());
    cluster.set("RESOURCE_MGR_LIST", probeResourceManagers());
}

bool probeFrom(const std::string& fromAddress, int port, int sender, int receiver, int number) {
    int fd = connectFrom(fromAddress.c_str(), port);
    if (fd < 0) return false;
    return exchangeAndDrain(fd, sender, receiver, number);
}

int senderKindOf(int number) {
    const brev::TransInfo* info = brev::transactionInfo(number);
    for (int k = 1; info && k < 16; k++)
        if (info->senders & (1u << k)) return k;
    return BV_QUERY_CLIENT;
}

std::string probeTable(const CommandRow* rows, std::size_t count, int port, int receiver,
                       const std::function<std::string()>& logText) {
    std::string faults;
    int peerCount = 0;
    const ProbePeer* peers = probePeers(peerCount);
    for (std::size_t r = 0; r < count; r++) {
        int number = transNumber(rows[r].trans);
        for (int p = 0; p < peerCount; p++) {
            std::string what = "transaction " + std::to_string(number) + " (" + transaction_name(number) + ") from " +
                               peerKindText(peers[p].kind) + ", rule: " + senderRuleText(rows[r].who);
            int before = refusalsOf(logText(), number);
            if (!probeFrom(peers[p].address, port, senderKindOf(number), receiver, number)) {
                faults += what + ": no connection\n";
                continue;
            }
            // The refusal is in the log before the daemon closes the connection.
            int refused = refusalsOf(logText(), number) - before;
            int expected = ruleAdmits(rows[r].who, peers[p].kind) ? 0 : 1;
            if (refused != expected)
                faults += what + ": " + std::to_string(refused) + " refusals, " + std::to_string(expected) + " expected\n";
        }
        // A plain user of this machine speaks for nobody but itself.
        std::string user = OneMachine::jobUser();
        if (user.empty()) continue;
        int before = refusalsOf(logText(), number);
        bool sent = false;
        runAsUser(user, [&] { sent = probeFrom("127.0.0.1", port, senderKindOf(number), receiver, number); });
        int refused = refusalsOf(logText(), number) - before;
        int expected = rows[r].who == Sender::AnyUser ? 0 : 1;
        if (!sent || refused != expected)
            faults += "transaction " + std::to_string(number) + " (" + transaction_name(number) + ") from the user " +
                      user + ", rule: " + senderRuleText(rows[r].who) + ": " + std::to_string(refused) +
                      " refusals, " + std::to_string(expected) + " expected\n";
    }
    return faults;
}

OutsideNamespace::OutsideNamespace() {
    if (geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0) {
        unavailable_ = "needs root and /usr/sbin/ip";
        return;
    }
    removeStale();
    // A /30 of 10.250.0.0/16 held for this process by a lock file every test process shares.
    const char* dir = "/tmp/brevtest-ports";
    mkdir(dir, 01777);
    int slot = -1;
    for (int i = 0; i < 16384 && slot < 0; i++) {
        std::string f = std::string(dir) + "/outside-" + std::to_string(i);
        int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            slot = i;
            lockFd_ = fd;
        } else {
            ::close(fd);
        }
    }
    if (slot < 0) {
        unavailable_ = "no free address range";
        return;
    }
    std::string net = "10.250." + std::to_string(slot / 64) + ".";
    host_ = net + std::to_string(slot % 64 * 4 + 1);
    outside_ = net + std::to_string(slot % 64 * 4 + 2);
    std::string id = std::to_string(getpid()) + "x" + std::to_string(slot);
    name_ = "brevout" + id;
    std::string h = "bvo" + std::to_string(slot) + "h", n = "bvo" + std::to_string(slot) + "n";
    runIp({"link", "delete", h});  // left by a process that died with this slot
    bool ok = runIp({"netns", "add", name_}) && runIp({"link", "add", h, "type", "veth", "peer", "name", n}) &&
              runIp({"link", "set", n, "netns", name_}) && runIp({"addr", "add", host_ + "/30", "dev", h}) &&
              runIp({"link", "set", h, "up"}) && runIp({"-n", name_, "addr", "add", outside_ + "/30", "dev", n}) &&
              runIp({"-n", name_, "link", "set", n, "up"}) && runIp({"-n", name_, "link", "set", "lo", "up"});
    if (!ok) {
        unavailable_ = "ip netns or veth is not possible here";
        runIp({"netns", "delete", name_});
        runIp({"link", "delete", h});
        name_.clear();
    }
}

OutsideNamespace::~OutsideNamespace() {
    if (!name_.empty()) runIp({"netns", "delete", name_});  // takes the veth pair with it
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool OutsideNamespace::probe(int port, int sender, int receiver, int number) {
    if (!unavailable_.empty()) return false;
    // A socket belongs to the namespace of the thread that made it: one thread joins the
    // namespace only to make it.
    int fd = -1;
    std::string path = "/run/netns/" + name_;
    std::thread t([&] {
        int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::close(ns);
    });
    t.join();
    if (fd < 0) return false;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host_.c_str(), &dst.sin_addr);
    if (connect(fd, (sockaddr*)&dst, sizeof dst) != 0) {
        ::close(fd);
        return false;
    }
    return exchangeAndDrain(fd, sender, receiver, number);
}

}  // namespace brevtest
