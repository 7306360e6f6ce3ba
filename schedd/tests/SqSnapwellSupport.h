#pragma once
// What the tests of checkpointed parallel steps share: the test process's own network
// namespace, with an interface that routes to the vipserver stand-in listening on it.
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include "tests/support/FakePeer.h"
#include "tests/support/TempDir.h"

class BvCluster;

namespace sqtest {

struct ScheddSetup;

// The daemon's files in /tmp are named by step ids ("<host>.<job>.<step>"), and /tmp is the
// machine's: every run numbers its jobs in a range of its own, so that runs at once (of one
// test or of several) never meet in a file name.
//
// The daemon of `t`, not yet started, hands out job numbers from its port's range on (its
// port is reserved on the machine for as long as the test runs): 10000 numbers.
bool numberJobsByPort(ScheddSetup& t);
// Job `n` (below 100) of this test process's range, for steps made in the process itself.
int ownJobNumber(int n);

// The network the vipserver serves (pool 10.231.0.100-120 on interface bvv0, 10.231.0.1/24).
inline constexpr const char* kNet = "ckptnet";

class VipNamespace {
    std::unique_ptr<brevtest::TempDir> dir_;

public:
    brevtest::Daemon vipserver;
    std::string why;  // empty when made
    int port = 0;

    // Moves the test process into a network namespace of its own (every process and thread it
    // makes afterwards is in it too), with loopback up and the interface made.
    explicit VipNamespace(const std::string& netmask = "255.255.255.0");
    ~VipNamespace();
    // The keywords that name the vipserver and the interface command stand-in.
    std::vector<std::pair<std::string, std::string>> keywords() const;
    // Installs a cluster configuration of those keywords in this process and makes the job user.
    void install(const std::string& jobUser);
    std::string journal() const;
    const brevtest::TempDir& dir() const { return *dir_; }
    static std::vector<std::string> addressesOf(const std::string& dev);
    static bool mounted(const std::string& address);
    // A directory below the test's owned by `user`.
    std::string ownedDir(const std::string& name, const std::string& user);
};

}  // namespace sqtest
