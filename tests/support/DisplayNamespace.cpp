/*
 * Forks a holder process that unshares the network and mount namespaces, then runs programs in
 * them through nsenter with the holder as target. The holder reports its setup over a pipe, and
 * the constructor waits for that before it records the namespace's identity in netns_. Processes
 * inside are found by comparing that identity with each /proc entry, which is how the destructor
 * clears them before it ends the holder.
 */
#include "DisplayNamespace.h"

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "RunProgram.h"
#include "Wait.h"

namespace brevtest {

namespace {

const char* const kNsenter = "/usr/bin/nsenter";
const char* const kXvfb = "/usr/bin/Xvfb";

std::string nsOf(pid_t pid) {
    char buf[64];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
    // readlink() adds no terminator, so the length comes from n. The result is empty when the
    // process has gone or its link cannot be read.
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// In the holder, which is single-threaded: the namespaces, the private X socket directory and
// the loopback. Returns 0, or the step that failed.
int makeNamespaces() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 1;
    // Has to come before the tmpfs mount: with shared propagation that mount could also appear in
    // the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    mkdir("/tmp/.X11-unix", 01777);
    if (mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return 3;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 4;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    if (rc == 0) rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    return rc == 0 ? 0 : 5;
}

}  // namespace

DisplayNamespace::DisplayNamespace() {
    if (geteuid() != 0) {
        unavailable_ = "needs root";
        return;
    }
    if (access(kNsenter, X_OK) != 0 || access(kXvfb, X_OK) != 0) {
        unavailable_ = "needs nsenter and Xvfb (scripts/deps)";
        return;
    }
    int p[2];
    if (pipe(p) != 0) {
        unavailable_ = "pipe failed";
        return;
    }
    holder_ = fork();
    if (holder_ == 0) {
        // The holder pauses for ever, so the kernel is told to kill it if the test dies without
        // running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(p[0]);
        char step = (char)makeNamespaces();
        if (write(p[1], &step, 1) != 1) _exit(1);
        close(p[1]);
        for (;;) pause();
    }
    // With the parent's write end closed, a holder that dies before reporting gives read() an end
    // of file instead of a wait without end.
    close(p[1]);
    // 9 is reported when no byte arrived; 1 to 5 come from makeNamespaces(), so "step 5" means the
    // loopback's flags could not be read or set.
    char step = 9;
    if (holder_ < 0 || read(p[0], &step, 1) != 1 || step != 0) {
        unavailable_ = "the namespaces could not be made (step " + std::to_string((int)step) + ")";
    } else {
        netns_ = nsOf(holder_);
    }
    close(p[0]);
}

DisplayNamespace::~DisplayNamespace() {
    x_.stop(SIGTERM, 10);
    if (holder_ <= 0) return;
    // The holder goes last, since processes() leaves it out and the others are found while it
    // still keeps the namespace.
    killAll(SIGKILL);
    waitUntil([&] { return processes().empty(); }, std::chrono::seconds(20));
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
}

std::vector<std::string> DisplayNamespace::inside(const std::vector<std::string>& argv) const {
    // "--" ends nsenter's own options, so dashes in argv reach the program.
    std::vector<std::string> a{"-t", std::to_string(holder_), "-n", "-m", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

bool DisplayNamespace::startX(const std::vector<std::string>& extra, const std::string& output) {
    // Only the socket directory is private, while the rest of /tmp is the host's; -nolock keeps
    // the server from a lock file there that a host display ":0" would share.
    std::vector<std::string> argv{kXvfb, ":0", "-nolisten", "tcp", "-nolock", "-screen", "0", "320x240x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Without a pid namespace to enter, nsenter executes the server in its own process, so
    // x_.pid() is the server's pid.
    if (!x_.start(kNsenter, inside(argv), {}, output)) return false;
    // The socket stands in the namespace's own X socket directory, seen through the server's root.
    std::string sock = "/proc/" + std::to_string(x_.pid()) + "/root/tmp/.X11-unix/X0";
    return waitUntil([&] {
        struct stat st;
        return x_.running() && stat(sock.c_str(), &st) == 0;
    });
}

bool DisplayNamespace::type(const std::vector<std::string>& keys) {
    std::vector<std::string> argv{kNsenter};
    for (const std::string& a : inside({"/usr/bin/xdotool", "key"})) argv.push_back(a);
    argv.insert(argv.end(), keys.begin(), keys.end());
    return ranOk(runProgram(argv, "", {{"DISPLAY", ":0"}}));
}

std::vector<pid_t> DisplayNamespace::processes() const {
    std::vector<pid_t> out;
    // Without this return, an empty netns_ would equal the empty result nsOf() gives for
    // unreadable processes, and killAll() would signal them.
    if (netns_.empty()) return out;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            // Names that are not numbers, such as "self", become 0 and are passed over.
            pid_t pid = atoi(e->d_name);
            if (pid > 0 && pid != holder_ && nsOf(pid) == netns_) out.push_back(pid);
        }
        closedir(d);
    }
    return out;
}

void DisplayNamespace::killAll(int sig) const {
    for (pid_t pid : processes()) kill(pid, sig);
}

}  // namespace brevtest
