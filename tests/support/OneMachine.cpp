/*
 * Sets up the configuration of a cluster on node1, starts its daemons as children of the test and
 * runs user commands against them. The constructor fills in settings and ports, start() writes
 * them out and launches the daemons, and restart(), pid() and started() then work from what
 * start() recorded. programs_ and daemons_ are parallel lists: one index means the same daemon in
 * both, so they must grow and shrink together. Submissions fork a child that takes on node1's
 * environment and the user's ids before it becomes bvsubmit. Whether a daemon is up is judged from
 * outside, by its process, its port and its log text.
 */
#include "OneMachine.h"
#include "TestUsers.h"
#include "Wait.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "config/CmdParms.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

namespace brevtest {

namespace {
// A fork for a child that reopens stdout: without the flush, the child would write out again
// what this process still holds in its buffers (the test's own output).
pid_t forkFlushed() {
    fflush(nullptr);
    return fork();
}

// The daemons a one-machine cluster runs, in start order: the keyword of the port each
// listens on for transactions, and the keyword and name of its log.
struct DaemonRole {
    const char* program;
    // Also the key into ports_, so it must be among the keywords choosePorts() goes through;
    // otherwise the lookup in start() would add an entry with port 0.
    const char* portKeyword;
    const char* logKeyword;
    // Joined to <dir>/log/ both for the configuration and when a test reads the log, so the two
    // paths agree.
    const char* logName;
};
const DaemonRole kDaemons[] = {
    {"Brev_resource_mgr", "RESOURCE_MGR_STREAM_PORT", "RESOURCE_MGR_LOG", "ResourceMgrLog"},
    {"Brev_negotiator", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_LOG", "NegotiatorLog"},
    {"Brev_schedd", "SCHEDD_STREAM_PORT", "SCHEDD_LOG", "SchedLog"},
    {"Brev_startd", "STARTD_STREAM_PORT", "STARTD_LOG", "StartLog"},
};
// The result points into the static table and needs no freeing; it is null for a program that is
// not in the table.
const DaemonRole* roleOf(const std::string& program) {
    for (const DaemonRole& r : kDaemons)
        if (program == r.program) return &r;
    return nullptr;
}
}  // namespace

std::vector<OneMachine::Started> OneMachine::started() const {
    std::vector<Started> out;
    for (const std::string& program : programs_) {
        const DaemonRole* r = roleOf(program);
        if (!r) continue;
        // Ports are looked up at the time of the call: numbers taken before start() may be
        // outdated, since a clash there makes it choose new ones.
        auto it = ports_.find(r->portKeyword);
        out.push_back({program, it == ports_.end() ? 0 : it->second, dir() + "/log/" + r->logName});
    }
    return out;
}

// The settings reach the configuration files only when start() calls write(), so a test can still
// change them through cluster() before that.
OneMachine::OneMachine() {
    std::string d = cluster_.dir();
    for (const char* sub : {"log", "spool", "execute", "comm", "jobs"}) mkdir((d + "/" + sub).c_str(), 0755);
    // Starters make each step's run directory there as the step's owner.
    chmod((d + "/execute").c_str(), 01777);
    cluster_.set("CENTRAL_MANAGER_LIST", "node1");
    cluster_.set("RESOURCE_MGR_LIST", "node1");
    cluster_.set("BREV_ADMIN", "root");
    cluster_.set("RELEASEDIR", std::string(BREV_BIN_DIR) + "/..");
    cluster_.set("BIN", BREV_BIN_DIR);
    cluster_.set("STARTER", std::string(BREV_BIN_DIR) + "/Brev_starter");
    cluster_.set("LOG", d + "/log");
    cluster_.set("SPOOL", d + "/spool");
    cluster_.set("EXECUTE", d + "/execute");
    cluster_.set("COMM", d + "/comm");
    for (const DaemonRole& r : kDaemons) cluster_.set(r.logKeyword, d + "/log/" + r.logName);
    cluster_.set("STARTER_LOG", d + "/log/StarterLog");
    cluster_.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
    cluster_.set("STARTD_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB D_TRANSACTION");
    cluster_.set("STARTER_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB");
    cluster_.set("NEGOTIATOR_DEBUG", "D_ALWAYS 0x100000");
    cluster_.set("RESD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    cluster_.set("NEGOTIATOR_INTERVAL", "1");
    cluster_.set("POLLING_FREQUENCY", "1");
    cluster_.set("POLLS_PER_UPDATE", "1");
    cluster_.set("MAX_STARTERS", "4");
    cluster_.set("ALLOW_ROOT_JOBS", "false");
    choosePorts();
    cluster_.machine("node1", "127.0.0.1");
    std::string user = jobUser();
    if (!user.empty()) {
        struct passwd* pw = getpwnam(user.c_str());
        // writeJob() points a job's output and error files into this directory, so the job user
        // must be able to create files in it.
        if (pw) chown(jobDir().c_str(), pw->pw_uid, pw->pw_gid);
    }
}

OneMachine::~OneMachine() {
    // Last started, first stopped.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->stop(SIGTERM, 20);
}

void OneMachine::choosePorts() {
    // Each port goes into the map first and into the configuration from there, so both hold the
    // same number. After a further call the configuration has to be written again before daemons
    // start.
    for (const char* kw : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT",
                           "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "MASTER_STREAM_PORT",
                           "RESOURCE_MGR_STREAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT"})
        ports_[kw] = freePort(), cluster_.set(kw, std::to_string(ports_[kw]));
}

namespace {
// Searched for in the daemons' logs, so it must match their wording. If it did not, a taken port
// would look like a daemon that never came up, and start() would wait out its time and fail
// without a retry.
const char* const kClash = "Cannot open listen socket";

}  // namespace

// Ports are reserved for this test process (freePort), yet a program outside the tests can
// take one before its daemon binds it: the daemons are then started again on other ports.
// Started means that every daemon answers on its port.
std::map<std::string, std::string> OneMachine::daemonEnvironment() const {
    std::map<std::string, std::string> env = cluster_.env("node1");
    // Entries of daemonEnv win over the cluster's own of the same name. Only daemons get them:
    // bvsubmit and command() take the plain node1 environment.
    for (auto& [k, v] : daemonEnv) env[k] = v;
    return env;
}

bool OneMachine::start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            // A retry starts from nothing. The lists are emptied because the loop below appends to
            // them, and the logs are removed because an old clash line would condemn the new
            // attempt as well.
            for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->stop(SIGKILL, 20);
            daemons_.clear();
            programs_.clear();
            for (const DaemonRole& r : kDaemons) unlink(log(r.logName).c_str());
            unlink(log("StarterLog").c_str());
            choosePorts();
        }
        // Written on each attempt, since the ports may have changed. afterWrite follows each time,
        // so it can run up to three times in one start() and must bear repetition.
        cluster_.write();
        if (afterWrite) afterWrite();
        for (const DaemonRole& r : kDaemons) {
            const char* p = r.program;
            auto d = std::make_unique<Daemon>();
            if (!d->start(p, {"-f"}, daemonEnvironment(), dir() + "/log/" + p + ".out")) return false;
            daemons_.push_back(std::move(d));
            programs_.push_back(p);
        }
        bool clashed = false;
        // The wait also ends with true on a clash, so as not to spend the full minute on a lost
        // attempt; `up` therefore means success only together with `!clashed`.
        bool up = waitUntil(
            [&] {
                for (const DaemonRole& r : kDaemons)
                    if (TestCluster::countOf(log(r.logName), kClash) > 0) clashed = true;
                if (clashed) return true;
                // One connection try per daemon is enough here, as waitUntil repeats the whole
                // check.
                for (size_t i = 0; i < programs_.size(); ++i)
                    if (!daemons_[i]->running() || !listens(ports_[roleOf(programs_[i])->portKeyword], 1)) return false;
                return true;
            },
            std::chrono::seconds(60));
        if (up && !clashed) return true;
        // Without a clash, other ports would not help, so a daemon that died or stayed silent ends
        // the start at once.
        if (!clashed) return false;
    }
    return false;
}

pid_t OneMachine::pid(const std::string& program) const {
    for (size_t i = 0; i < programs_.size(); ++i)
        if (programs_[i] == program) return daemons_[i]->pid();
    return -1;
}

// True once a loopback port takes a connection (the daemon's listener is up).
bool OneMachine::listens(int port, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (brevtest::accepts("127.0.0.1", port)) return true;
        // No pause after the last try: 600 tries make 599 pauses of 50 ms, about 30 seconds plus
        // the time the connections take.
        if (i + 1 < tries) usleep(50000);
    }
    return false;
}

// The daemon comes back on its old ports, which the other daemons know: it must bind them
// again (a child of the old one holding the listener open would stop it) and answer there.
bool OneMachine::restart(const std::string& program, int sig, const std::function<void()>& whileDown) {
    for (size_t i = 0; i < programs_.size(); ++i) {
        if (programs_[i] != program) continue;
        daemons_[i]->stop(sig, 20);
        // Runs after the old process was stopped and before the new one starts, so the daemon
        // cannot see a half-made change.
        if (whileDown) whileDown();
        const DaemonRole* role = roleOf(program);
        const std::string logFile = role ? log(role->logName) : std::string();
        // The log is not removed here as in start(), so earlier clash lines are counted first and
        // only an additional one matters: with 1 before, the wait gives up at 2.
        const int clashesBefore = TestCluster::countOf(logFile, kClash);
        auto d = std::make_unique<Daemon>();
        if (!d->start(program, {"-f"}, daemonEnvironment(), dir() + "/log/" + program + ".out")) return false;
        // The slot keeps its index, so programs_ still matches.
        daemons_[i] = std::move(d);
        const char* kw = role ? role->portKeyword : nullptr;
        bool clashed = false;
        bool up = waitUntil(
            [&] {
                // Ends the wait early and marks the restart as failed; unlike start(), there is no
                // second attempt on other ports.
                if (TestCluster::countOf(logFile, kClash) > clashesBefore) return clashed = true;
                return daemons_[i]->running() && (!kw || listens(ports_[kw], 1));
            },
            std::chrono::seconds(60));
        return up && !clashed;
    }
    return false;
}

pid_t OneMachine::startSubmit(const std::string& cmdFile, const std::string& out, const std::string& cwd) {
    std::string user = jobUser();
    struct passwd* pw = getpwnam(user.c_str());
    auto env = cluster_.env("node1");
    pid_t p = forkFlushed();
    if (p == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Opened before the ids change, so the job user needs no right to write at `out`; a
        // relative `out` is also resolved before the chdir below.
        if (!freopen(out.c_str(), "w", stdout)) _exit(127);
        dup2(1, 2);
        // The group goes first: after setuid the process no longer has the right to change it.
        if (pw && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(127);
        // Done as the job user, who must be able to enter `cwd`. A relative `cmdFile` is looked up
        // from there.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::string prog = std::string(BREV_BIN_DIR) + "/bvsubmit";
        execl(prog.c_str(), "bvsubmit", cmdFile.c_str(), (char*)nullptr);
        // _exit leaves without the exit handlers inherited from the test process.
        _exit(127);
    }
    return p;
}

std::map<std::string, int> OneMachine::completions(const std::string& log) {
    std::map<std::string, int> n;
    std::set<std::string> recovered;
    const std::string step = "BV: Step ", marked = "doScanQueueJob: Step ";
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        // A last line without a newline is still read; `at` then passes the end of the text and
        // the loop stops.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        size_t b;
        if ((b = line.find(step)) != std::string::npos && line.find("->Completed(new)") != std::string::npos) {
            b += step.size();
            // The id runs from behind the prefix to the next colon: "BV: Step node1.7.0: ..."
            // counts for "node1.7.0".
            n[line.substr(b, line.find(':', b) - b)]++;
        } else if ((b = line.find(marked)) != std::string::npos && line.find(" is marked Completed.") != std::string::npos) {
            b += marked.size();
            std::string id = line.substr(b, line.find(' ', b) - b);
            // A recovery line counts only for a step with no count yet. Completed and later found
            // marked gives 1, marked at two restarts gives 1, marked and then Completed again
            // gives 2.
            if (!n.count(id) && recovered.insert(id).second) n[id] = 1;
        }
    }
    return n;
}

std::string OneMachine::jobUser() {
    static const char* name = "brevjob";
    return ensureUser(name, "/tmp") ? name : "";
}

std::string OneMachine::writeJob(const std::string& jobDir, int n, const std::string& script,
                                 const std::vector<std::string>& extra, const std::string& owner) {
    std::string base = jobDir + "/job" + std::to_string(n);
    {
        // The inner block closes the stream, so the script is completely on disk before anything
        // runs it.
        std::ofstream s(base + ".sh");
        s << "#!/bin/sh\n" << script;
    }
    chmod((base + ".sh").c_str(), 0755);
    {
        std::ofstream c(base + ".cmd");
        c << "executable = " << base << ".sh\n"
          << "output = " << base << ".out\n"
          << "error = " << base << ".err\n"
          << "initialdir = " << jobDir << "\n";
        for (auto& l : extra) c << l << "\n";
    }
    std::string user = owner.empty() ? jobUser() : owner;
    if (struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str())) {
        chown((base + ".sh").c_str(), pw->pw_uid, pw->pw_gid);
        chown((base + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    }
    return base;
}

std::string OneMachine::submitted(int waitStatus, const std::string& output) {
    // A bvsubmit that was killed or failed gives no id, whatever it printed.
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) return "";
    size_t q = output.find('"');
    // The id is the text between the first two quotes. In `X "node1.5" Y` they stand at 2 and 10,
    // so 7 characters from 3 are taken; with fewer than two quotes the result is empty.
    size_t e = q == std::string::npos ? q : output.find('"', q + 1);
    return e == std::string::npos ? "" : output.substr(q + 1, e - q - 1);
}

std::string OneMachine::submit(const std::string& script, std::string& output,
                               const std::vector<std::string>& extra) {
    return submitAs(jobUser(), script, output, extra);
}

std::string OneMachine::submitAs(const std::string& user, const std::string& script, std::string& output,
                                 const std::vector<std::string>& extra) {
    // The ids are copied: the lookups below overwrite the database's entry.
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    const bool known = pw != nullptr;
    const uid_t uid = known ? pw->pw_uid : 0;
    const gid_t gid = known ? pw->pw_gid : 0;
    // Only an existing user other than the job user gets a directory apart.
    const bool own = known && user != jobUser();
    std::string dir = own ? userJobDir(user) : jobDir();
    if (own) {
        ::mkdir(dir.c_str(), 0755);
        if (::chown(dir.c_str(), uid, gid) != 0) return "";
    }
    // One counter serves all users, so file names stay distinct even within a shared directory.
    std::string base = writeJob(dir, ++jobs_, script, extra, user);
    std::string out = base + ".submit";
    pid_t p = forkFlushed();
    if (p == 0) {
        for (auto& [k, v] : cluster_.env("node1")) setenv(k.c_str(), v.c_str(), 1);
        FILE* f = freopen(out.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        // 126 tells a failed change of ids from a failed exec (127); submitted() returns "" for
        // both.
        if (known && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        std::string prog = std::string(BREV_BIN_DIR) + "/bvsubmit";
        execl(prog.c_str(), "bvsubmit", (base + ".cmd").c_str(), (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    // Waits for bvsubmit only, so that its output is complete; the job itself may still be queued
    // or running.
    waitpid(p, &st, 0);
    output = TestCluster::readFile(out);
    return submitted(st, output);
}

// True speaks of the sending alone, not of what the scheduler daemon did with the order.
bool OneMachine::ckptOrder(const std::string& step, int type) {
    bool sent = false;
    bool ran = runAsUser(jobUser(), [&] {
        CkptParms order(0);
        order.stepId() = string(step.c_str());
        order.ckptType = type;
        sent = sendTransaction("127.0.0.1", port("SCHEDD_STREAM_PORT"), BV_API_PROCESS, BV_SCHEDD,
                               transNumber(Trans::CkptOrder), [&](BvStream& s) {
                                   Element* e = &order;
                                   return s.route(e) != 0;
                               });
    });
    return ran && sent;
}

// Runs with the test's own ids, not the job user's. The wait status is dropped, so a failure shows
// only in the text, and each call overwrites cmd.out.
std::string OneMachine::command(const std::string& program, const std::vector<std::string>& args) {
    std::string out = dir() + "/cmd.out";
    pid_t p = forkFlushed();
    if (p == 0) {
        for (auto& [k, v] : cluster_.env("node1")) setenv(k.c_str(), v.c_str(), 1);
        if (!freopen(out.c_str(), "w", stdout)) _exit(127);
        dup2(1, 2);
        std::string path = std::string(BREV_BIN_DIR) + "/" + program;
        // The array holds bare pointers into `path` and `args`, which live until execv replaces
        // the process; the closing null ends the list.
        std::vector<char*> av{const_cast<char*>(path.c_str())};
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return TestCluster::readFile(out);
}

}  // namespace brevtest
