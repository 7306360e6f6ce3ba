#pragma once
// A master in a temporary directory, its daemons played by small scripts that record how
// they were started and the signals they got, and mail captured into files.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"

// The master runs as root: its tests are skipped for other users (and fail in CI).
#define NEED_ROOT()                                                          \
    do {                                                                     \
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("the master runs as root"); \
    } while (0)

namespace mastertest {

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class MasterHarness {
public:
    MasterHarness();
    ~MasterHarness();
    brevtest::TestCluster& cluster() { return tc_; }
    const std::string& dir() const { return dir_; }

    // A script standing in for a daemon program: each start appends "<pid> <arguments>" to
    // <name>.args and a line to its log; SIGHUP appends "hup" to <name>.hup; other signals
    // end it as they end a shell.
    std::string fake(const std::string& name);
    // Writes the configuration (the master file names root as the administrator user).
    void write();
    // The administrator user of the master configuration file.
    std::string adminUser = "root";
    // Environment of the master beyond the cluster's own (a data source's odbc.ini).
    std::map<std::string, std::string> extraEnv;
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e = tc_.env("node1");
        e.insert(extraEnv.begin(), extraEnv.end());
        return e;
    }
    // Starts Brev_master with the arguments (nothing added).
    bool start(const std::vector<std::string>& args);
    brevtest::Daemon& master() { return master_; }

    // Lines of a fake's records.
    std::vector<std::string> starts(const std::string& name) const;
    int hups(const std::string& name) const;
    // The pid of the fake's latest start (0 when it never started).
    pid_t lastPid(const std::string& name) const;
    // Captured mails, oldest first.
    std::vector<std::string> mails() const;
    std::string masterLog() const;
    int streamPort() const { return masterPort_; }

    static bool waitUntil(const std::function<bool()>& done, int seconds = 20);
    // Whether something accepts connections on the port of this machine.
    static bool listening(int port);
    static bool alive(pid_t pid);

private:
    brevtest::TestCluster tc_;
    std::string dir_;
    std::vector<std::string> fakes_;
    brevtest::Daemon master_;
    int masterPort_ = 0;
};

// Sends Control (71) as `user` with the control code; the master's answer in `reply`.
// A control command (71) from a query client on loopback; `names` are its class names (or,
// for a capture, the event first).
bool sendControl(int port, int code, const std::string& user, int& reply,
                 const std::vector<std::string>& names = {});

}  // namespace mastertest
