#pragma once
// A network and mount namespace of the test's own in which display ":0" is private: a holder
// process keeps them, the X socket directory /tmp/.X11-unix is a tmpfs of its own there, and
// only the namespace's loopback is up. Xvfb, the daemons and xdotool are started inside through
// nsenter; nothing reaches the host's network or the host's X sockets.
//
// Needs root, nsenter and Xvfb; `unavailable()` says why not otherwise. Every process left in
// the namespace is killed when the object goes, also after a failed assertion.
#include <sys/types.h>

#include <string>
#include <vector>

#include "FakePeer.h"

namespace brevtest {

class DisplayNamespace {
public:
    DisplayNamespace();
    ~DisplayNamespace();
    DisplayNamespace(const DisplayNamespace&) = delete;
    DisplayNamespace& operator=(const DisplayNamespace&) = delete;
    const std::string& unavailable() const { return unavailable_; }

    // The arguments of nsenter that run argv inside (for Daemon::start with "/usr/bin/nsenter").
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;
    // Starts Xvfb on ":0" inside with the extra options; true once it accepts connections.
    bool startX(const std::vector<std::string>& extra = {}, const std::string& output = "");
    pid_t xPid() { return x_.pid(); }
    // Types keys on the display (xdotool key ...); true when xdotool succeeded.
    bool type(const std::vector<std::string>& keys);
    // Every process inside but the holder.
    std::vector<pid_t> processes() const;
    // Kills every process inside but the holder.
    void killAll(int sig) const;

private:
    std::string unavailable_;
    pid_t holder_ = -1;
    std::string netns_;  // "net:[inode]" of the namespace
    Daemon x_;
};

}  // namespace brevtest
