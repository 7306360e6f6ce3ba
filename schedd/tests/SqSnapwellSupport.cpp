/*
 * Gives a test process a private network with a running address server, and job numbers that do
 * not collide between runs. The constructor works in a fixed order: namespace, directory,
 * interface pair, server, port. A step that fails leaves its reason in `why` and ends construction
 * early, so callers must check `why` before using the rest. `keywords` turns the port into
 * configuration text, which `install` loads into this process, and `mounted` reads the interface's
 * addresses back from the system.
 */
#include "schedd/tests/SqSnapwellSupport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/ConfigReader.h"
#include "core/BvError.h"
#include "daemon/JobQueue.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

namespace sqtest {

bool numberJobsByPort(ScheddSetup& t) {
    if (t.port <= 0) return false;
    try {
        JobQueue q((t.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        // Port 40001 starts at 400010000; even port 65535 gives 655350000, which fits a 32-bit
        // int.
        return q.setCluster(t.port * 10000) == 0;
    } catch (BvError* e) {
        // The error is thrown as a pointer, so the handler has to free it.
        delete e;
        return false;
    }
}

// Process 1234 with n = 7 gives 123407; n = 100 would land in process 1235's range.
int ownJobNumber(int n) { return (int)getpid() * 100 + n; }

VipNamespace::VipNamespace(const std::string& netmask) {
    if (geteuid() != 0) {
        why = "needs root";
        return;
    }
    // Only the calling thread moves, so this must run before the test starts other threads.
    if (unshare(CLONE_NEWNET) != 0) {
        why = "cannot make a network namespace";
        return;
    }
    // `dir_` is null until here, so `journal`, `dir` and `ownedDir` cannot be used after either
    // failure above.
    dir_ = std::make_unique<brevtest::TempDir>("snapwell");
    auto ip = [](std::vector<std::string> a) {
        a.insert(a.begin(), "/sbin/ip");
        return brevtest::ranOk(brevtest::runProgram(a));
    };
    // A veth end has a carrier only while its peer is up, so bvv1 is raised although it gets no
    // address.
    if (!ip({"link", "set", "lo", "up"}) || !ip({"link", "add", "bvv0", "type", "veth", "peer", "name", "bvv1"}) ||
        !ip({"address", "add", "10.231.0.1/24", "dev", "bvv0"}) || !ip({"link", "set", "bvv0", "up"}) ||
        !ip({"link", "set", "bvv1", "up"})) {
        why = "cannot make the interface";
        return;
    }
    if (!vipserver.start("bvvipserver",
                         {"--listen", "10.231.0.1", "--port-file", dir_->file("port"), "--journal", dir_->file("journal"),
                          "--pool", std::string(kNet) + "=10.231.0.100-10.231.0.120", "--netmask",
                          std::string(kNet) + "=" + netmask},
                         {}) ||
        !brevtest::waitUntil([&] { return !brevtest::readFile(dir_->file("port")).empty(); })) {
        why = "the vipserver did not start";
        return;
    }
    // The wait above ensures the text is not empty, on which stoi would throw.
    port = std::stoi(brevtest::readFile(dir_->file("port")));
    chmod(dir_->path().c_str(), 0755);
}

// `dir_` is destroyed after this body, so the server is stopped while its directory still exists.
VipNamespace::~VipNamespace() { vipserver.stop(SIGTERM, 10); }

std::vector<std::pair<std::string, std::string>> VipNamespace::keywords() const {
    return {{"VIPSERVER_LIST", std::string(kNet) + "=10.231.0.1:" + std::to_string(port)},
            {"VIP_INTERFACE_COMMAND", std::string(BREV_BIN_DIR) + "/bvifcmd"}};
}

// Failures here also go to `why`, so check it again after this call.
void VipNamespace::install(const std::string& jobUser) {
    std::string text;
    for (auto& [k, v] : keywords()) text += k + " = " + v + "\n";
    string error;
    BvCluster* c = FileConfigReader::readText(string(text.c_str()), "test", error);
    if (!c) {
        why = error.str();
        return;
    }
    BvConfig::install(c);
    if (!brevtest::ensureUser(jobUser, "/tmp")) why = "cannot make the job user";
}

std::string VipNamespace::journal() const { return brevtest::readFile(dir_->file("journal")); }

std::vector<std::string> VipNamespace::addressesOf(const std::string& dev) {
    std::vector<std::string> out;
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return out;
    for (struct ifaddrs* i = all; i; i = i->ifa_next) {
        // Interfaces without an address are listed with a null `ifa_addr`.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        std::string name = i->ifa_name;
        // An alias label such as "bvv0:1" is cut to "bvv0", so its addresses count as the
        // device's.
        if (name.substr(0, name.find(':')) != dev) continue;
        char buf[INET_ADDRSTRLEN];
        out.push_back(inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, buf, sizeof buf));
    }
    freeifaddrs(all);
    return out;
}

bool VipNamespace::mounted(const std::string& a) {
    auto v = addressesOf("bvv0");
    return std::find(v.begin(), v.end(), a) != v.end();
}

std::string VipNamespace::ownedDir(const std::string& name, const std::string& user) {
    std::string d = dir_->file(name);
    mkdir(d.c_str(), 0755);
    struct passwd* pw = getpwnam(user.c_str());
    // An unknown user or a failed chown yields an empty string, not a path.
    if (!pw || chown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "";
    return d;
}

}  // namespace sqtest
