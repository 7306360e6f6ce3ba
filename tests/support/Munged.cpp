/*
 * Runs a munged for the tests: the constructor makes a directory, a key if none is given and a
 * child process, then waits for the socket. What goes wrong ends up as text in unavailable_ rather
 * than as an exception. stop() ends the child and removes the directory. startTestCredentials()
 * keeps one instance per process and passes its socket and key file on through the environment, so
 * that a child process uses the same service.
 */
#include "Munged.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "TempDir.h"

namespace brevtest {

namespace {
const char* kMunged = "/usr/sbin/munged";
const char* kMungekey = "/usr/sbin/mungekey";


std::unique_ptr<Munged>& processMunged() {
    static std::unique_ptr<Munged> m;
    return m;
}
std::string g_socket;
}  // namespace

Munged::Munged(const std::string& key) {
    if (access(kMunged, X_OK) != 0 || access(kMungekey, X_OK) != 0) {
        unavailable_ = "munged is not installed";
        return;
    }
    char tmpl[] = "/tmp/brevmunge.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) {
        unavailable_ = "no directory for munged";
        return;
    }
    dir_ = d;
    chmod(dir_.c_str(), 0755);  // the socket is reached by every user
    key_ = key.empty() ? dir_ + "/munge.key" : key;
    if (key.empty() && !ranOk(runProgram({kMungekey, "-c", "-b", "1024", "-k", key_}))) {
        unavailable_ = "mungekey could not make a key";
        return;
    }
    socket_ = dir_ + "/munge.socket";
    // With -F munged stays in the foreground, so the forked pid is the daemon's own and waitpid()
    // and kill() act on it.
    std::vector<std::string> argv{kMunged,
                                  "-F",
                                  "-f",
                                  "--socket=" + socket_,
                                  "--key-file=" + key_,
                                  "--log-file=" + dir_ + "/munged.log",
                                  "--pid-file=" + dir_ + "/munged.pid",
                                  "--seed-file=" + dir_ + "/munged.seed",
                                  "--num-threads=4"};
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        unavailable_ = "cannot fork munged";
        return;
    }
    if (pid_ == 0) {
        // It ends with the test process, also when that one is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl() took effect, and then no signal would ever come;
        // a changed parent pid shows that.
        if (getppid() != parent) _exit(1);
        // A group of its own keeps signals sent to the test's group, such as Ctrl-C, away from
        // munged.
        setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        struct stat st;
        if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
        int status = 0;
        // The child is reaped here, so pid_ is reset; otherwise stop() could signal a later
        // process with the same number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            unavailable_ = "munged ended at start (see " + dir_ + "/munged.log)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unavailable_ = "munged did not open its socket";
}

// May be called again: pid_ and dir_ are reset, so the destructor finds nothing left to do after
// an explicit stop.
void Munged::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        removeTree(dir_);
        dir_.clear();
    }
}

Munged::~Munged() { stop(); }

void startTestCredentials() {
    if (const char* s = getenv("BREV_TEST_MUNGE_SOCKET")) {
        if (*s) {
            g_socket = s;
            return;
        }
    }
    auto& m = processMunged();
    // A failed start also leaves an object here, so a second call does not try again.
    if (m) return;
    m.reset(new Munged());
    if (!m->unavailable().empty()) return;
    g_socket = m->socket();
    setenv("BREV_TEST_MUNGE_SOCKET", g_socket.c_str(), 1);
    setenv("BREV_TEST_MUNGE_KEY", m->keyFile().c_str(), 1);
    // Stopped with the process's static objects.
    std::atexit([] { processMunged().reset(); });
}

const std::string& testMungeSocket() { return g_socket; }

std::string testMungeKey() {
    const char* k = getenv("BREV_TEST_MUNGE_KEY");
    return k ? k : "";
}

}  // namespace brevtest
