/*
 * Builds a private directory with a configuration, fake daemon scripts and a mail script, runs the
 * real master program in it and reads back what the scripts recorded. The constructor only
 * collects settings; a test may change them, then calls write() and after that start(). Evidence
 * travels through files: the scripts append to their records, and starts(), hups() and mails()
 * read them again on each call, which suits polling through waitUntil(). sendControl() stands
 * apart and talks to a master over its port.
 */
#include "MasterHarness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "config/CmdParms.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/TransAction.h"
#include "tests/support/Wait.h"

namespace mastertest {

namespace {
// A file that does not exist gives an empty list, so a fake that was never started simply has no
// records.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}
}  // namespace

MasterHarness::MasterHarness() {
    dir_ = tc_.dir();
    for (const char* sub : {"log", "spool", "execute", "comm", "mail"}) mkdir((dir_ + "/" + sub).c_str(), 0755);
    // The mode given to mkdir is cut by the umask; chmod sets the full one.
    chmod((dir_ + "/comm").c_str(), 0777);
    {
        // A mail is written under a .tmp name and then renamed, so a reader never meets half a
        // mail under its final name. The nanosecond stamp at the end of that name gives the order
        // of arrival.
        std::ofstream m(dir_ + "/mail.sh");
        m << "#!/bin/sh\nf=$(mktemp " << dir_ << "/mail/m.XXXXXX)\n{ echo \"ARGS: $*\"; cat; } > \"$f.tmp\"\n"
          << "mv \"$f.tmp\" \"$f.$(date +%s%N)\"\nrm -f \"$f\"\n";
    }
    chmod((dir_ + "/mail.sh").c_str(), 0755);
    tc_.set("CENTRAL_MANAGER_LIST", "node1");
    tc_.set("RESOURCE_MGR_LIST", "node1");
    tc_.set("BREV_ADMIN", "root");
    tc_.set("BIN", BREV_BIN_DIR);
    tc_.set("MASTER", std::string(BREV_BIN_DIR) + "/Brev_master");
    tc_.set("NEGOTIATOR", fake("negotiator"));
    tc_.set("SCHEDD", fake("schedd"));
    tc_.set("STARTD", fake("startd"));
    tc_.set("STARTER", fake("starter"));
    tc_.set("RESOURCE_MGR", fake("resmgr"));
    tc_.set("LOG", dir_ + "/log");
    tc_.set("SPOOL", dir_ + "/spool");
    tc_.set("EXECUTE", dir_ + "/execute");
    tc_.set("COMM", dir_ + "/comm");
    tc_.set("MAIL", dir_ + "/mail.sh");
    // These are defaults: write() points the logs of the fakes elsewhere, and MASTER_LOG keeps
    // this path, where masterLog() looks.
    for (const char* k : {"MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "RESOURCE_MGR"})
        tc_.set(std::string(k) + "_LOG", dir_ + "/log/" + k + "_Log");
    tc_.set("MASTER_DEBUG", "D_ALWAYS D_FULLDEBUG");
    for (const char* kw : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT",
                           "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT",
                           "RESOURCE_MGR_STREAM_PORT"})
        tc_.set(kw, std::to_string(brevtest::freePort()));
    tc_.machine("node1", "127.0.0.1");
    masterPort_ = brevtest::freePort();
    tc_.set("MASTER_STREAM_PORT", std::to_string(masterPort_));
}

MasterHarness::~MasterHarness() {
    // The master goes first and gets the chance to end its own daemons; the loop below deals with
    // what remains.
    master_.stop(SIGTERM, 30);
    // A fake the master did not stop is killed; the process id of one that has ended may
    // belong to another process by now, so only a process still running this test's fake goes.
    for (const std::string& f : fakes_)
        for (const std::string& l : starts(f)) {
            // A record such as "4711 -x" gives 4711, as atoi stops at the space. Unusable text
            // gives 0, and kill() with 0 would hit the test's own process group, hence the check
            // that follows.
            pid_t p = (pid_t)atoi(l.c_str());
            if (p <= 1) continue;
            // The arguments in cmdline are separated by NUL bytes, so the file is read whole by
            // iterator. For a process that is gone the text is empty and nothing is killed.
            std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
            std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmd.find(dir_ + "/fake_" + f + ".sh") != std::string::npos) kill(p, SIGKILL);
        }
}

// The script sleeps in the background and waits for it because a trapped signal interrupts wait at
// once, while a foreground sleep would hold the trap back until it ended.
std::string MasterHarness::fake(const std::string& name) {
    std::string path = dir_ + "/fake_" + name + ".sh";
    std::ofstream s(path);
    // The start is recorded last, so a test that sees it finds the fake's log line written and
    // its SIGHUP trap set.
    s << "#!/bin/sh\n"
      << "trap 'echo hup >> " << dir_ << "/" << name << ".hup' HUP\n"
      << "echo \"" << name << " started as $$\" >> " << dir_ << "/log/fake_" << name << "_Log\n"
      << "echo \"$$ $*\" >> " << dir_ << "/" << name << ".args\n"
      << "while :; do sleep 0.2 & wait $!; done\n";
    // Closed before anyone can run it: the text must be flushed, and Linux refuses to execute a
    // file still open for writing.
    s.close();
    chmod(path.c_str(), 0755);
    fakes_.push_back(name);
    return path;
}

void MasterHarness::write() {
    // The fakes write their own log lines; the daemons' logs are the fakes' logs.
    for (const std::string& f : fakes_) {
        // A fake with another name maps to an empty keyword and gets no log setting.
        std::string kw = f == "negotiator" ? "NEGOTIATOR" : f == "schedd" ? "SCHEDD" : f == "startd" ? "STARTD"
                         : f == "starter" ? "STARTER" : f == "resmgr" ? "RESOURCE_MGR" : "";
        if (!kw.empty()) tc_.set(kw + "_LOG", dir_ + "/log/fake_" + f + "_Log");
    }
    tc_.write();
    // Opened for appending, so lines already in the file stay.
    std::ofstream m(tc_.masterFile(), std::ios::app);
    m << "BrevUserid = " << adminUser << "\n";
}

// Without a leading -f, the process started here is the parent that waits for the start-up result
// and exits, while the master runs on in its child. extraEnv is read at this call, so it must be
// filled before.
bool MasterHarness::start(const std::vector<std::string>& args) {
    return master_.start("Brev_master", args, env(), dir_ + "/master.out");
}

std::vector<std::string> MasterHarness::starts(const std::string& name) const {
    return readLines(dir_ + "/" + name + ".args");
}

int MasterHarness::hups(const std::string& name) const { return (int)readLines(dir_ + "/" + name + ".hup").size(); }

pid_t MasterHarness::lastPid(const std::string& name) const {
    std::vector<std::string> l = starts(name);
    return l.empty() ? 0 : (pid_t)atoi(l.back().c_str());
}

std::vector<std::string> MasterHarness::mails() const {
    std::vector<std::string> names;
    if (DIR* d = opendir((dir_ + "/mail").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Takes finished mails only: "m.Ab12Cd.17" passes, while "m.Ab12Cd.tmp" is still being
            // written and "m.Ab12Cd", without a second dot, is the placeholder from mktemp.
            if (n.rfind("m.", 0) == 0 && n.find(".tmp") == std::string::npos && n.find('.', 2) != std::string::npos)
                names.push_back(n);
        }
        closedir(d);
    }
    // Whole names would sort by mktemp's random letters, so the stamps after the last dot are
    // compared. They have equal length, which makes text order the same as time order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('.')) < b.substr(b.rfind('.'));
    });
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(brevtest::TestCluster::readFile(dir_ + "/mail/" + n));
    return out;
}

std::string MasterHarness::masterLog() const { return brevtest::TestCluster::readFile(dir_ + "/log/MASTER_Log"); }

bool MasterHarness::waitUntil(const std::function<bool()>& done, int seconds) {
    return brevtest::waitUntil(done, std::chrono::seconds(seconds));
}

bool MasterHarness::listening(int port) {
    FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
    delete f;
    return f != nullptr;
}

bool MasterHarness::alive(pid_t pid) {
    // Signal 0 delivers nothing and just tests that the process exists. Zero and negative ids are
    // refused first because kill() takes them as process groups.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    // A zombie is not alive.
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(st, s);
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the search runs from the end: in "4711 (a) b) Z 1" the state is two places after the last
    // one. If the line cannot be read, the answer from kill() stands.
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() || s[p + 2] != 'Z';
}

bool sendControl(int port, int code, const std::string& user, int& reply, const std::vector<std::string>& names) {
    // Preset so that a caller can tell a missing answer from one the master sent.
    reply = -99;
    return brevtest::sendTransaction(
        "127.0.0.1", port, BV_QUERY_CLIENT, BV_MASTER, 71,
        [&](BvStream& s) {
            CtlParms p(code);
            p.user = string(user);
            p.uid = 0;
            // Writing at index count() puts each name after the last, which keeps the caller's
            // order.
            for (const std::string& n : names) p.classNames[p.classNames.count()] = string(n);
            Element* e = &p;
            return s.route(e) != 0;
        },
        [&](BvStream& s) { return s.route(reply) != 0; });
}

}  // namespace mastertest
