/*
 * Writes a configuration of loopback machines, runs the resource manager on it, and speaks to it
 * as whichever machine a source address stands for. writeConfig() turns the rig's fields into
 * files, so a change to extra_, stanzaLines, trailer or the machine list has no effect until it is
 * called again. start() launches the daemon on those files and may move the rig to another port,
 * so requests should take the port from the rig after start() returns. The log is the main
 * evidence: logCount() and waitLog() read it from its beginning.
 */
#include "wire/Transactions.h"
#include "ResMgrRig.h"
#include "tests/support/Munged.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ResMgrMessages.h"
#include "config/CmdParms.h"
#include "daemon/TransAction.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "wire/ManagerMessages.h"

namespace rmtest {

const char* const kAddress[4] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

ResMgrRig::ResMgrRig(int interval, const std::vector<std::string>& extra) : extra_(extra) {
    static const char* names[4] = {"rm", "s1", "s2", "s3"};
    for (int i = 0; i < 4; ++i) machines.push_back({names[i], kAddress[i]});
    writeConfig(interval);
}

// Call this before start(), which takes the daemon's environment from self. The first probe peer
// becomes self, so the list must not be empty.
void ResMgrRig::useProbePeers() {
    machines.clear();
    int n = 0;
    const brevtest::ProbePeer* peers = brevtest::probePeers(n);
    for (int i = 0; i < n; ++i) machines.push_back({peers[i].machine, peers[i].address});
    self = machines[0].first;
    centralManagers = brevtest::probeCentralManagers();
    resourceManagers = brevtest::probeResourceManagers();
    writeConfig(interval_, withS3_);
}

// The configuration is written here rather than through TestCluster so that a test can
// rewrite it (a machine taken out) before a reread.
void ResMgrRig::writeConfig(int interval, bool withS3) {
    // Both arguments are kept so that start() can write the same configuration again when only the
    // port changes.
    interval_ = interval;
    withS3_ = withS3;
    const std::string& d = cluster.dir();
    // The result is ignored because on a rewrite the directory already exists, and mkdir then
    // leaves it and its contents alone.
    mkdir((d + "/spool").c_str(), 0755);
    std::ofstream c(cluster.configFile(), std::ios::trunc);
    c << "CENTRAL_MANAGER_LIST = " << centralManagers << "\nRESOURCE_MGR_LIST = " << resourceManagers << "\n";
    c << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n";
    c << "LOG = " << d << "\nSPOOL = " << d << "/spool\nEXECUTE = " << d << "\nCOMM = " << d << "\n";
    c << "RESOURCE_MGR_LOG = " << log() << "\n";
    c << "RESD_DEBUG = D_ALWAYS D_FULLDEBUG D_TRANSACTION\n";
    c << "RESOURCE_MGR_STREAM_PORT = " << port << "\n";
    c << "MASTER_STREAM_PORT = " << master.port() << "\n";
    c << "MACHINE_UPDATE_INTERVAL = " << interval << "\n";
    for (const std::string& l : extra_) c << l << "\n";
    for (const auto& [name, address] : machines) {
        // Only the stanza is left out; machines still holds s3, so a later call with the default
        // argument brings it back.
        if (!withS3 && name == "s3") continue;
        c << "\n[machine " << name << "]\nADDRESS = " << address << "\n";
        for (const std::string& l : stanzaLines[name]) c << l << "\n";
    }
    c << trailer;
    c.close();
    std::ofstream m(cluster.masterFile(), std::ios::trunc);
    m << "BrevConfig = " << cluster.configFile() << "\nBrevDB = none\n";
}

bool ResMgrRig::start() {
    // A port that another test took meanwhile makes the daemon end at once: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The log can already hold lines from an earlier start. With one there, before is 1 and
        // only a second line counts as this daemon's.
        int before = logCount("STARTING UP");
        daemon = std::make_unique<brevtest::Daemon>();
        if (!daemon->start("Brev_resource_mgr", {"-f"}, cluster.env(self), cluster.dir() + "/resmgr.out"))
            return false;
        bool up = false;
        brevtest::waitUntil(
            [&] {
                if (logCount("STARTING UP") > before) {
                    // The log line alone does not prove that the port accepts connections, so one
                    // is opened and dropped at once.
                    FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
                    delete f;
                    up = f != nullptr;
                }
                // A daemon that has ended stops the wait early, so a retry need not sit out the 30
                // seconds.
                return up || !daemon->running();
            },
            std::chrono::seconds(30));
        if (up) return true;
        // Still running but not serving is not the taken-port case, so another port is not tried.
        if (daemon->running()) return false;
        port = brevtest::freePort();
        writeConfig(interval_, withS3_);
    }
    return false;
}

int ResMgrRig::logCount(const std::string& text) const {
    std::string all = brevtest::TestCluster::readFile(log());
    int n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
}

bool ResMgrRig::waitLog(const std::string& text, int times, int seconds) const {
    // times is a total for the whole log, not a number of new lines: to see a second occurrence,
    // pass 2.
    return brevtest::waitUntil([&] { return logCount(text) >= times; }, std::chrono::seconds(seconds));
}

bool sendFrom(const char* from, int port, int sender, int number,
              const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply) {
    return brevtest::sendTransactionFrom(from, port, sender, BV_RESOURCE_MGR, number, body, reply);
}

int askRange(const char* from, int port) {
    brev::wire::JobKeyRange range{-1};
    bool ok = sendFrom(from, port, BV_SCHEDD, 22, nullptr, [&](BvStream& s) { return range.decode(s) != 0; });
    // A failed exchange gives -1 whatever decode may have left in range.
    return ok ? range.base : -1;
}

bool startdReport(const char* from, int port, const std::string& name, const std::string& state) {
    return startdReport(from, port, name, state, instanceOf("default", 1));
}

brev::wire::MachineGroupInstanceRecord instanceOf(const std::string& group, int cpus) {
    return {"", string(group.c_str()), "4.1.0.7", "x86_64", "Linux", cpus, 1024};
}

bool startdReport(const char* from, int port, const std::string& name, const std::string& state,
                  const brev::wire::MachineGroupInstanceRecord& group) {
    // The name is independent of the source address, so a test can report under another machine's
    // name.
    brev::wire::MachineReport r{string(name.c_str()),
                                {brev::wire::MachineValue::ofText(25091, string(state.c_str())),
                                 brev::wire::MachineValue::ofNumber(25083, 1000)},
                                group};
    // No reply is read, so true does not mean the report was accepted; tests look in the log for
    // that.
    return sendFrom(from, port, BV_STARTD, 20, [&](BvStream& s) { return r.encode(s) != 0; });
}

int registerFrom(const char* from, int rmPort, const char* id, const char* host, int port, int unregister) {
    brev::wire::RmReply answer;
    // The result of sendFrom is not checked below; this value surviving is what tells the caller
    // that no answer came.
    answer.value = -99;
    CmdParms* p = new CmdParms(0);
    p->user = "root";
    p->uid = 0;
    p->flags = unregister;
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(p);
    request.registration = {id, host, port, 5, 1};
    sendFrom(from, rmPort, BV_API_PROCESS, transNumber(Trans::RegisterScheduler), [&](BvStream& s) { return request.encode(s) != 0; },
             [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

}  // namespace rmtest
