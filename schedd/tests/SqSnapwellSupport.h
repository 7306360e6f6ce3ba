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

// The network the vipserver serves (pool 10.231.0.100-120 on interface bvv0, 10.231.0.1/24).
inline constexpr const char* kNet = "ckptnet";

class VipNamespace {
    std::unique_ptr<brevtest::TempDir> dir_;

public:
    brevtest::Daemon vipserver;
    std::string why;  // empty when made
    int port = 0;

    // Moves the test process into a network namespace of its own (every process and thread it
    // makes afterwards is in it too), with loopback up and the interface made. The daemon's files
    // in /tmp are named by step ids: tests that run at once use different job numbers.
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
