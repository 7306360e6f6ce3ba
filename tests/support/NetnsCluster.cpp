/*
 * Simulates several machines on one host: each is a network namespace whose eth0 is a veth end,
 * with the other end on a bridge in a hub namespace. The constructor builds the network, the
 * directories, a munged per machine and the configuration; start() writes that out and runs a
 * Brev_master in each namespace. Daemons and commands alike go through startIn(), which forks a
 * child into the machine's namespaces. What runs on a machine is found by comparing the network
 * namespace of the processes in /proc with the machine's. The destructor stops the daemons before
 * it removes the network.
 */
#include "NetnsCluster.h"
#include "RunProgram.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "MailProgram.h"
#include "OneMachine.h"
#include "Wait.h"
#include "wire/Transactions.h"

namespace brevtest {

namespace {
const char* kIp = "/usr/sbin/ip";
const char* kPrefix = "bvt";  // every namespace of these tests starts with it

// The bridge's port of the i-th machine.
std::string bridgePort(size_t i) { return "v" + std::to_string(i + 1); }
// Signal 0 only probes; EPERM still means that the process exists, under another user.
bool processAlive(pid_t p) { return p > 0 && (kill(p, 0) == 0 || errno == EPERM); }

std::string netnsPath(const std::string& name) { return "/run/netns/" + name; }
}  // namespace

// Gives the link's text, such as "net:[4026532001]", which is equal for two processes exactly when
// they share the namespace. It is "" when the process has gone. readlink() adds no terminator,
// hence the byte kept free in buf.
std::string NetnsCluster::nsOf(pid_t pid, const char* kind) {
    char buf[128];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

// Each call uses the same ip.out, so the text for err is read right after the command; err is left
// alone on success.
bool NetnsCluster::run(const std::vector<std::string>& argv, std::string* err) const {
    std::string out = dir() + "/ip.out";
    bool ok = ranOk(runProgram(argv, out));
    if (!ok && err) {
        *err = "";
        for (auto& a : argv) *err += a + " ";
        *err += ": " + TestCluster::readFile(out);
    }
    return ok;
}

// Namespaces whose test process is gone (the name carries its pid) and what runs in them.
void NetnsCluster::removeStale(const std::string& prefix) {
    DIR* d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        // atoi() stops at the first character that is no digit: "bvt1234x1m2" gives 1234, the pid
        // of the test process that made the namespace.
        pid_t owner = atoi(n.c_str() + prefix.size());
        if (owner > 0 && !processAlive(owner)) stale.push_back(n);
    }
    closedir(d);
    for (auto& n : stale) {
        struct stat ns;
        if (stat(netnsPath(n).c_str(), &ns) != 0) continue;
        // The inode number of the file in /run/netns is the number in the /proc links, so this
        // builds the text that nsOf() returns.
        std::string want = "net:[" + std::to_string(ns.st_ino) + "]";
        // One scan is not enough: a killed process takes a moment to go, and one may fork while
        // /proc is being read. After 20 rounds of 50 ms, about a second, the namespace is deleted
        // all the same.
        for (int round = 0; round < 20; ++round) {
            bool any = false;
            if (DIR* p = opendir("/proc")) {
                while (dirent* e = readdir(p)) {
                    pid_t pid = atoi(e->d_name);
                    if (pid > 0 && nsOf(pid, "net") == want) {
                        kill(pid, SIGKILL);
                        any = true;
                    }
                }
                closedir(p);
            }
            if (!any) break;
            usleep(50000);
        }
        pid_t p = fork();
        if (p == 0) {
            execl(kIp, "ip", "netns", "delete", n.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (p > 0) waitpid(p, nullptr, 0);
    }
}

namespace {
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& n : v) s += (s.empty() ? "" : " ") + n;
    return s;
}
bool listed(const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}
}  // namespace

NetnsCluster::NetnsCluster(const std::vector<std::string>& names) : NetnsCluster(names, Layout{}) {}

NetnsCluster::NetnsCluster(const std::vector<std::string>& names, const Layout& layout) : layout_(layout) {
    static int runs = 0;
    if (!names.empty()) {
        // Only the lists that the caller left empty are filled. For the names a, b and c the
        // defaults put the managers and the scheduler daemon on a and startds on b and c; with a
        // single name no machine gets a startd.
        if (layout_.centralManagers.empty()) layout_.centralManagers = {names[0]};
        if (layout_.resourceManagers.empty()) layout_.resourceManagers = {names[0]};
        if (layout_.scheddOn.empty()) layout_.scheddOn = {names[0]};
        if (layout_.startdOn.empty()) layout_.startdOn.assign(names.begin() + 1, names.end());
    }
    if (geteuid() != 0) {
        unavailable_ = "needs root to make network namespaces";
        return;
    }
    if (access(kIp, X_OK) != 0) {
        unavailable_ = std::string(kIp) + " is missing";
        return;
    }
    if (OneMachine::jobUser().empty()) {
        unavailable_ = "no job user";
        return;
    }
    // Runs before this cluster has a namespace of its own; those of a test process that is still
    // alive are kept, so test programs can run side by side.
    removeStale(kPrefix);
    // bvt<pid>x<n><role>: unique per test process and cluster, short enough for any name.
    tag_ = std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(++runs);
    hub_ = tag_ + "h";
    for (size_t i = 0; i < names.size(); ++i) {
        Machine m;
        m.name = names[i];
        m.address = "10.213.0." + std::to_string(layout_.firstAddress + static_cast<int>(i));
        m.netns = tag_ + "m" + std::to_string(i + 1);
        m.base = dir() + "/" + m.name;
        machines_.push_back(m);
    }
    if (!makeNetwork()) {
        // Some namespaces may exist already when a later step fails, so the partial network is
        // taken down here.
        removeNetwork();
        return;
    }

    const std::string d = dir();
    const std::string bin = BREV_BIN_DIR;
    mkdir(jobDir().c_str(), 0755);
    if (struct passwd* pw = getpwnam(OneMachine::jobUser().c_str())) chown(jobDir().c_str(), pw->pw_uid, pw->pw_gid);
    {
        std::ofstream mail(d + "/mail.sh");
        mail << "#!/bin/sh\n"
             << brevtest::oneMailAtATime(d + "/mail.txt") << "{ echo \"To: $*\"; cat; } >> " << d << "/mail.txt\n";
    }
    chmod((d + "/mail.sh").c_str(), 0755);

    TestCluster& c = cluster_;
    c.set("CENTRAL_MANAGER_LIST", joined(layout_.centralManagers));
    c.set("RESOURCE_MGR_LIST", joined(layout_.resourceManagers));
    c.set("BREV_ADMIN", "root");
    c.set("RELEASEDIR", bin + "/..");
    c.set("BIN", bin);
    for (auto [kw, prog] : std::vector<std::pair<const char*, const char*>>{
             {"MASTER", "Brev_master"}, {"NEGOTIATOR", "Brev_negotiator"}, {"SCHEDD", "Brev_schedd"},
             {"STARTD", "Brev_startd"}, {"STARTER", "Brev_starter"}, {"RESOURCE_MGR", "Brev_resource_mgr"},
             {"REGION_MGR", "Brev_region_mgr"}})
        c.set(kw, bin + "/" + prog);
    c.set("MAIL", d + "/mail.sh");
    c.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
    c.set("STARTD_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB");
    c.set("STARTER_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB");
    c.set("NEGOTIATOR_DEBUG", "D_ALWAYS");
    c.set("MASTER_DEBUG", "D_ALWAYS D_FULLDEBUG");
    c.set("NEGOTIATOR_INTERVAL", "1");
    c.set("POLLING_FREQUENCY", "1");
    c.set("POLLS_PER_UPDATE", "1");
    c.set("MAX_STARTERS", "2");
    c.set("KBDD_RUNS_HERE", "false");
    // Each machine is a host of its own: the default ports serve, and nothing else listens there.
    for (size_t i = 0; i < machines_.size(); ++i) {
        Machine& m = machines_[i];
        mkdir(m.base.c_str(), 0755);
        for (const char* sub : {"log", "spool", "execute", "comm"}) mkdir((m.base + "/" + sub).c_str(), 0755);
        // Mode 01777 lets every user create files here, while the sticky bit keeps users from
        // removing each other's.
        chmod((m.base + "/execute").c_str(), 01777);
        chmod((m.base + "/comm").c_str(), 01777);
        std::vector<std::string> lines;
        lines.push_back("SCHEDD_RUNS_HERE = " + std::string(listed(layout_.scheddOn, m.name) ? "true" : "false"));
        lines.push_back("STARTD_RUNS_HERE = " + std::string(listed(layout_.startdOn, m.name) ? "true" : "false"));
        for (auto& r : layout_.regions)
            if (listed(r.machines, m.name)) lines.push_back("REGION = " + r.name);
        for (auto [kw, sub] : std::vector<std::pair<const char*, const char*>>{
                 {"LOG", "log"}, {"SPOOL", "spool"}, {"EXECUTE", "execute"}, {"COMM", "comm"}})
            lines.push_back(std::string(kw) + " = " + m.base + "/" + sub);
        for (auto [kw, file] : std::vector<std::pair<const char*, const char*>>{
                 {"MASTER_LOG", "MasterLog"}, {"NEGOTIATOR_LOG", "NegotiatorLog"}, {"SCHEDD_LOG", "SchedLog"},
                 {"STARTD_LOG", "StartLog"}, {"STARTER_LOG", "StarterLog"}, {"RESOURCE_MGR_LOG", "ResourceMgrLog"},
                 {"REGION_MGR_LOG", "RegionLog"}})
            lines.push_back(std::string(kw) + " = " + m.base + "/log/" + file);
        // Each machine has its own credential service, with the key every machine shares.
        std::string key = testMungeKey();
        // With ownMungeKey the first machine passes "" and its Munged makes a new key; the later
        // ones are given that key file. The cluster then agrees on one key, which is not the test
        // run's.
        if (layout_.ownMungeKey) key = munged_.empty() ? "" : munged_.front()->keyFile();
        munged_.emplace_back(new Munged(key));
        if (!munged_.back()->unavailable().empty()) {
            unavailable_ = "no credential service for " + m.name + ": " + munged_.back()->unavailable();
            return;
        }
        lines.push_back("MUNGE_SOCKET = " + munged_.back()->socket());
        c.machine(m.name, m.address, lines);
    }
    for (auto& r : layout_.regions)
        c.appendText("\n[region " + r.name + "]\nREGION_MGR_LIST = " + joined(r.managers) + "\n");
    // Set last, after every machine has its directories, its munged and its configuration lines;
    // start() refuses to run without it.
    made_ = true;
}

bool NetnsCluster::makeNetwork() {
    std::string err;
    auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kIp);
        return run(args, &err);
    };
    if (!ip({"netns", "add", hub_})) {
        unavailable_ = "ip netns is not possible here: " + err;
        // An empty hub_ tells removeNetwork() that there is no hub to delete.
        hub_.clear();
        return false;
    }
    // The steps are chained with &&, so the first failure skips the rest and err still holds the
    // command that failed.
    bool ok = ip({"-n", hub_, "link", "add", "br0", "type", "bridge"}) && ip({"-n", hub_, "link", "set", "br0", "up"});
    for (size_t i = 0; ok && i < machines_.size(); ++i) {
        Machine& m = machines_[i];
        std::string port = bridgePort(i);
        // The first machine's pair is v1 in the hub and eth0 in the machine. The hub end joins br0
        // and the other end gets the address. Loopback is down in a new namespace, so lo has to be
        // brought up as well.
        ok = ip({"netns", "add", m.netns}) &&
             ip({"-n", hub_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", m.netns}) &&
             ip({"-n", hub_, "link", "set", port, "master", "br0"}) && ip({"-n", hub_, "link", "set", port, "up"}) &&
             ip({"-n", m.netns, "addr", "add", m.address + "/24", "dev", "eth0"}) &&
             ip({"-n", m.netns, "link", "set", "eth0", "up"}) && ip({"-n", m.netns, "link", "set", "lo", "up"});
    }
    if (!ok) unavailable_ = "could not make the machines' network: " + err;
    return ok;
}

// Makes a single pass over /proc, so a process forked meanwhile can be missed; callers that need
// the namespace empty repeat it until processesOf() finds nothing. The test process itself is
// skipped.
void NetnsCluster::killIn(const std::string& netns, int sig) const {
    struct stat ns;
    if (stat(netnsPath(netns).c_str(), &ns) != 0) return;
    std::string want = "net:[" + std::to_string(ns.st_ino) + "]";
    DIR* p = opendir("/proc");
    if (!p) return;
    while (dirent* e = readdir(p)) {
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && pid != getpid() && nsOf(pid, "net") == want) kill(pid, sig);
    }
    closedir(p);
}

// The result is a snapshot: a process in it may have ended by the time the caller uses its pid. It
// is empty when the namespace does not exist.
std::vector<pid_t> NetnsCluster::processesOf(const Machine& m) const {
    std::vector<pid_t> out;
    struct stat ns;
    if (stat(netnsPath(m.netns).c_str(), &ns) != 0) return out;
    std::string want = "net:[" + std::to_string(ns.st_ino) + "]";
    if (DIR* p = opendir("/proc")) {
        while (dirent* e = readdir(p)) {
            pid_t pid = atoi(e->d_name);
            if (pid > 0 && nsOf(pid, "net") == want) out.push_back(pid);
        }
        closedir(p);
    }
    return out;
}

pid_t NetnsCluster::daemonOf(const Machine& m, const std::string& program) const {
    for (pid_t p : processesOf(m)) {
        std::string comm = TestCluster::readFile("/proc/" + std::to_string(p) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // The kernel keeps only 15 characters of a program's name in comm, so "Brev_resource_mgr"
        // shows up as "Brev_resource_m" and the wanted name is cut to the same length.
        if (comm == program.substr(0, 15)) return p;
    }
    return -1;
}

// A network namespace is a property of a thread: a thread of its own joins the machine's.
bool NetnsCluster::sendFrom(const Machine& m, const std::string& host, int port, int sender, int receiver,
                            int number, const std::function<bool(BvStream&)>& body,
                            const std::function<bool(BvStream&)>& reply) {
    bool ok = false;
    // The test's other threads keep their own network. The lambda works on references to this
    // call's arguments and to ok, so the join must come before the return; ok stays false when the
    // namespace cannot be opened or joined.
    std::thread t([&] {
        int nsfd = ::open(netnsPath(m.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (setns(nsfd, CLONE_NEWNET) == 0) ok = sendTransaction(host.c_str(), port, sender, receiver, number, body, reply);
        close(nsfd);
    });
    t.join();
    return ok;
}

std::string NetnsCluster::logs() {
    std::string s;
    for (auto& m : machines_)
        for (const char* f : {"MasterLog", "SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog", "RegionLog",
                              "master.out"}) {
            std::string t = TestCluster::readFile(log(m.name, f));
            // Keeps the end of a long log, where a failure is most likely to show: of 10000 bytes
            // the last 3000 remain.
            if (t.size() > 3000) t = t.substr(t.size() - 3000);
            if (!t.empty()) s += "---- " + m.name + "/" + f + "\n" + t;
        }
    return s;
}

void NetnsCluster::removeNetwork() {
    for (auto& m : machines_) {
        // Kills, reaps and looks again up to 50 times, 50 ms apart, because a namespace lives on
        // while a process is in it, even after its name is deleted.
        for (int i = 0; i < 50; ++i) {
            killIn(m.netns, SIGKILL);
            // Reaps every ended child of the test process, not only this machine's; other waits
            // must therefore cope with finding their child already collected, as stop() does with
            // ECHILD.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (processesOf(m).empty()) break;
            usleep(50000);
        }
        // The result is ignored: after a partial makeNetwork() some of these namespaces were never
        // made and the command just fails.
        run({kIp, "netns", "delete", m.netns});
    }
    if (!hub_.empty()) run({kIp, "netns", "delete", hub_});
}

NetnsCluster::~NetnsCluster() {
    if (!unavailable_.empty() && !made_) return;
    // The masters get their orderly shutdown while the network still stands; the namespaces go
    // afterwards.
    stop();
    removeNetwork();
}

// An unknown name gives the first machine and no error, so callers should pass one of the
// cluster's names. The cluster must have at least one machine.
NetnsCluster::Machine& NetnsCluster::machine(const std::string& name) {
    for (auto& m : machines_)
        if (m.name == name) return m;
    return machines_.front();
}

std::string NetnsCluster::log(const std::string& machine, const std::string& file) const {
    return dir() + "/" + machine + "/log/" + file;
}

// The child joins the machine's network namespace and makes an IPC namespace of its own, so
// that what the machine's daemons keep in System V IPC stays on that machine.
pid_t NetnsCluster::startIn(const Machine& m, const std::vector<std::string>& argv, const std::string& out,
                            bool asUser, const std::map<std::string, std::string>& extra) {
    int nsfd = ::open(netnsPath(m.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return -1;
    std::map<std::string, std::string> env = cluster_.env(m.name);
    // The caller's values go in last and so replace the cluster's where both set the same
    // variable.
    for (auto& [k, v] : extra) env[k] = v;
    int ipcfd = -1;
    // While a master runs, the child joins its IPC namespace, so that a command sees the same
    // System V objects as the daemons. With no master the child makes a new namespace, which is
    // how a master gets its own.
    if (m.master > 0) ipcfd = ::open(("/proc/" + std::to_string(m.master) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    // The user given to setJobUser() comes before the default job user; without asUser the child
    // keeps the test's identity.
    struct passwd* pw = asUser ? getpwnam((jobUser_.empty() ? OneMachine::jobUser() : jobUser_).c_str()) : nullptr;
    pid_t p = fork();
    if (p == 0) {
        setpgid(0, 0);
        // Exit codes 120 to 122 tell which preparation failed (network, IPC, user) and 127 that
        // the program could not be run. _exit() keeps the child from running the test's exit
        // handlers.
        if (setns(nsfd, CLONE_NEWNET) != 0) _exit(120);
        if (ipcfd >= 0 ? setns(ipcfd, CLONE_NEWIPC) != 0 : unshare(CLONE_NEWIPC) != 0) _exit(121);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Opened while the child is still root, so the job user needs no right to write there.
        // Appending keeps the earlier output when a master is started again with the same file.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // Comes after the namespace calls, which need root. The group is changed first, because
        // after setuid() the process may no longer do that.
        if (pw && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(122);
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    // The child has its own copies of these descriptors; the parent's would otherwise pile up with
    // each command started.
    close(nsfd);
    if (ipcfd >= 0) close(ipcfd);
    return p;
}

bool NetnsCluster::start() {
    if (!made_) return false;
    cluster_.write();
    {
        // Opened for appending, so that the lines follow what write() has put into the file.
        std::ofstream mf(cluster_.masterFile(), std::ios::app);
        mf << "BrevUserid = root\nBrevGroupid = root\n";
    }
    // The hook runs when the configuration is on disk and no daemon has read it yet, so a test can
    // still change the files.
    if (afterWrite) afterWrite();
    for (auto& m : machines_) {
        m.master = startIn(m, {std::string(BREV_BIN_DIR) + "/Brev_master", "-f"}, m.base + "/log/master.out", false);
        if (m.master <= 0) return false;
    }
    for (auto& n : layout_.scheddOn)
        if (!TestCluster::waitForText(log(n, "SchedLog"), "STARTING UP", 30)) return false;
    for (auto& n : layout_.startdOn)
        if (!TestCluster::waitForText(log(n, "StartLog"), "STARTING UP", 30)) return false;
    // A scheduler daemon's listener opens after its banner: up means that each takes a
    // connection (an empty batch) on its machine's default port.
    std::vector<std::string> schedds = layout_.scheddOn;
    if (schedds.empty()) schedds.push_back(machines_[0].name);
    for (const std::string& n : schedds) {
        Machine& m = machine(n);
        // Asks again until the transaction succeeds or 60 seconds have passed, since the first
        // tries may find no listener.
        if (!waitUntil(
                [&] {
                    return sendFrom(m, m.address, 9605, BV_API_PROCESS, BV_SCHEDD,
                                    transNumber(Trans::EndOfTransmission), nullptr, nullptr);
                },
                std::chrono::seconds(60)))
            return false;
    }
    return true;
}

// The execution machines go first, so that their shutdown notices still find the managers.
void NetnsCluster::stop() {
    // All masters get SIGTERM before the first wait, so they shut down side by side. The 20
    // seconds are shared by the whole group; a master still running after that is killed.
    auto stopMasters = [](std::vector<Machine*> ms) {
        for (Machine* m : ms)
            if (m->master > 0) kill(m->master, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (Machine* m : ms) {
            while (m->master > 0) {
                pid_t r = waitpid(m->master, nullptr, WNOHANG);
                // ECHILD means that the master was reaped elsewhere. It counts as ended, otherwise
                // the loop would wait out the deadline and then signal a pid that is no longer its
                // own.
                if (r == m->master || (r < 0 && errno == ECHILD)) {
                    m->master = -1;
                    break;
                }
                if (std::chrono::steady_clock::now() > end) {
                    kill(m->master, SIGKILL);
                    waitpid(m->master, nullptr, 0);
                    m->master = -1;
                    break;
                }
                usleep(20000);
            }
        }
    };
    std::vector<Machine*> executing;
    // The split goes by position: the first machine is stopped last, whatever daemons the layout
    // gives it.
    for (size_t i = 1; i < machines_.size(); ++i) executing.push_back(&machines_[i]);
    stopMasters(executing);
    if (!machines_.empty()) stopMasters({&machines_[0]});
    // Daemons or job processes can outlive their master, above all one that had to be killed, so
    // each namespace is swept afterwards.
    for (auto& m : machines_) killIn(m.netns, SIGKILL);
}

bool NetnsCluster::setJobUser(const std::string& name) {
    struct passwd* pw = getpwnam(name.c_str());
    // The directory changes hands before jobUser_ does, so a failure leaves the former user in
    // force.
    if (!pw || chown(jobDir().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
    jobUser_ = name;
    return true;
}

std::string NetnsCluster::submit(const std::string& script, std::string& output, const std::vector<std::string>& extra) {
    return submitOn(machines_[0].name, script, output, extra);
}

// The start time of a process (in clock ticks since the boot), which tells it from a later
// process given the same number; "" when there is none.
static std::string startOf(pid_t pid) {
    std::string st = TestCluster::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in the second field may itself hold spaces and parentheses, so the search
    // runs from the end; the text after the match starts with field 3, the state.
    size_t at = st.rfind(") ");
    if (at == std::string::npos) return "";
    std::istringstream fields(st.substr(at + 2));
    std::string f;
    // Reads fields 3 to 22 one after the other, so f ends up holding field 22, the start time.
    for (int i = 3; i <= 22 && (fields >> f); ++i) {
    }
    return f;
}

// True while a killed process still holds what it had: its first thread (a zombie once it has
// ended) leaves the namespace before the process's other threads have ended, and the files
// and locks they share are given back only when the last of them ends.
static bool stillEnding(const std::pair<pid_t, std::string>& p) {
    const std::string dir = "/proc/" + std::to_string(p.first);
    std::string st = TestCluster::readFile(dir + "/stat");
    // Another start time means that the number now belongs to a new process and the killed one has
    // gone.
    if (st.empty() || startOf(p.first) != p.second) return false;
    size_t at = st.rfind(") ");
    if (at == std::string::npos || st.compare(at + 2, 1, "Z") != 0) return true;
    int threads = 0;
    if (DIR* d = opendir((dir + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++threads;
        closedir(d);
    }
    // A zombie's own entry stays in the task directory until it is reaped, so a count of 1 means
    // that no other thread is left.
    return threads > 1;
}

// Acts like a power cut: nothing gets SIGTERM, so no daemon can say goodbye. The network namespace
// and the machine's directories stay, and startMaster() can bring the machine back. The call waits
// up to 30 seconds for the killed processes to give up their files and locks, which a new master
// would otherwise find taken.
void NetnsCluster::killMachine(const std::string& name) {
    Machine& m = machine(name);
    std::vector<std::pair<pid_t, std::string>> killed;
    for (int i = 0; i < 50; ++i) {
        // Pids and start times are noted before the kill, because a dying process leaves the
        // namespace and processesOf() no longer lists it. Each round adds those forked since the
        // last one.
        for (pid_t p : processesOf(m))
            if (std::none_of(killed.begin(), killed.end(), [p](const auto& k) { return k.first == p; }))
                killed.emplace_back(p, startOf(p));
        killIn(m.netns, SIGKILL);
        if (m.master > 0 && waitpid(m.master, nullptr, WNOHANG) == m.master) m.master = -1;
        if (processesOf(m).empty()) break;
        usleep(20000);
    }
    if (m.master > 0) waitpid(m.master, nullptr, 0);
    m.master = -1;
    waitUntil([&] { return std::none_of(killed.begin(), killed.end(), stillEnding); }, std::chrono::seconds(30));
}

// Returns as soon as the master is forked and, unlike start(), does not wait for its daemons; a
// caller that needs them has to wait itself. A master that is already running is left alone.
bool NetnsCluster::startMaster(const std::string& name) {
    Machine& m = machine(name);
    if (m.master > 0) return true;
    m.master = startIn(m, {std::string(BREV_BIN_DIR) + "/Brev_master", "-f"}, m.base + "/log/master.out", false);
    return m.master > 0;
}

bool NetnsCluster::joinNetwork(NetnsCluster& other) {
    // One veth pair between the two bridges' namespaces; its ends go with their namespaces.
    std::string a = "j" + std::to_string(getpid() % 100000) + "a", b = a.substr(0, a.size() - 1) + "b";
    return run({kIp, "-n", hub_, "link", "add", a, "type", "veth", "peer", "name", b, "netns", other.hub_}) &&
           run({kIp, "-n", hub_, "link", "set", a, "master", "br0"}) && run({kIp, "-n", hub_, "link", "set", a, "up"}) &&
           run({kIp, "-n", other.hub_, "link", "set", b, "master", "br0"}) &&
           run({kIp, "-n", other.hub_, "link", "set", b, "up"});
}

// Only the hub's end of the pair is switched, so the machine's daemons go on running and eth0
// keeps its address, as with a pulled cable. An unknown name returns false.
bool NetnsCluster::setConnected(const std::string& name, bool connected) {
    for (size_t i = 0; i < machines_.size(); ++i)
        if (machines_[i].name == name)
            return run({kIp, "-n", hub_, "link", "set", bridgePort(i), connected ? "up" : "down"});
    return false;
}

std::string NetnsCluster::submitOn(const std::string& machineName, const std::string& script, std::string& output,
                                   const std::vector<std::string>& extra) {
    // The counter gives each submission a file name of its own, so earlier scripts and outputs are
    // kept.
    std::string base = OneMachine::writeJob(jobDir(), ++jobs_, script, extra, jobUser_);
    std::string out = base + ".submit";
    pid_t p = startIn(machine(machineName), {std::string(BREV_BIN_DIR) + "/bvsubmit", base + ".cmd"}, out, true);
    if (p <= 0) return "";
    int st = 0;
    waitpid(p, &st, 0);
    output = TestCluster::readFile(out);
    // st is the raw status from waitpid(), not the exit code.
    return OneMachine::submitted(st, output);
}

std::string NetnsCluster::startdState(const std::string& from, const std::string& machine) {
    std::string out;
    // The method needs this-> because the parameter has the same name.
    runCommand(this->machine(from), {"bvrstatus"}, out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string name, schedd, inQueue, active, startd;
        // The startd's state is the fifth column. Headings and other lines drop out, having too
        // few words or another name in front.
        if (f >> name >> schedd >> inQueue >> active >> startd && name == machine) return startd;
    }
    return "";
}

int NetnsCluster::runCommand(const Machine& m, const std::vector<std::string>& argv, std::string& output) {
    return runCommandAs(m, argv, output, true, {});
}

int NetnsCluster::runCommandAs(const Machine& m, const std::vector<std::string>& argv, std::string& output,
                               bool asUser, const std::map<std::string, std::string>& extra) {
    std::vector<std::string> full = argv;
    // execv() does not search PATH, so a bare name such as "bvrstatus" is looked up in
    // BREV_BIN_DIR; a name with a slash is used as given.
    if (!full.empty() && full[0].find('/') == std::string::npos) full[0] = std::string(BREV_BIN_DIR) + "/" + full[0];
    // A new file for each command, because startIn() appends and old output would otherwise be
    // read back with the new.
    std::string out = dir() + "/command." + std::to_string(++commands_) + ".out";
    pid_t p = startIn(m, full, out, asUser, extra);
    if (p <= 0) return -1;
    int st = 0;
    waitpid(p, &st, 0);
    output = TestCluster::readFile(out);
    // This too is the raw wait status: a command that exits with 1 gives 256. A result of -1 means
    // that it could not be started.
    return st;
}

}  // namespace brevtest
