#pragma once
// Helpers of the transaction, queue, listener and process tests: a temporary directory,
// helper processes (this test binary run again with BREV_F3_ROLE set, so that it runs one
// helper "test" as a real program), waiting for files and log lines, and a test
// transaction that sends a number and reads its acknowledgement.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "net/BvStream.h"
#include "net/TransAction.h"

namespace f3 {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/f3test.XXXXXX";
        char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    const std::string& path() const { return path_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Waits (up to 20 s) until pred() holds; answers its last value.
template <class P>
bool waitFor(P pred, int ms = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline bool waitForText(const std::string& file, const std::string& text, int ms = 20000) {
    return waitFor([&] { return readFile(file).find(text) != std::string::npos; }, ms);
}

// A helper process: this test binary with the role in BREV_F3_ROLE, running only the
// F3Helper test, its output in logFile. Killed when the object goes.
class Helper {
public:
    Helper(const std::string& role, const std::string& dir, const std::string& logFile,
           std::vector<std::string> env = {}) {
        std::vector<std::string> envs = env;
        envs.push_back("BREV_F3_ROLE=" + role);
        envs.push_back("BREV_F3_DIR=" + dir);
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "BREV_F3_", 8) == 0 || strncmp(*e, "BREV_HOSTNAME=", 14) == 0) continue;
            envs.push_back(*e);
        }
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        char self[4096];
        ssize_t n = readlink(exe.c_str(), self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        std::string filter = "--gtest_filter=F3Helper.Run";
        char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
        int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The helper goes with the test process, also when that one crashes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            dup2(logFd, 1);
            dup2(logFd, 2);
            execve(self, argv, envp.data());
            _exit(127);
        }
        close(logFd);
    }
    ~Helper() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Waits for the exit; the wait status, or -1 when it did not end in time.
    int waitExit(int ms = 20000) {
        int st = 0;
        bool done = waitFor(
            [&] {
                pid_t r = waitpid(pid_, &st, WNOHANG);
                return r == pid_;
            },
            ms);
        if (!done) return -1;
        reaped_ = true;
        return st;
    }
    bool alive() { return !reaped_ && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// What an EchoOut learned; shared between the test and the transaction.
struct EchoResult {
    std::mutex mu;
    std::condition_variable cv;
    int ack = -1;
    int reinits = 0;
    int destroyed = 0;
    int sendFailures = 0;

    bool waitDestroyed(int ms = 20000) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return destroyed != 0; });
    }
};

// Sends one number and reads the acknowledgement (the number plus one from the test
// servers); gives up after `limit` failed attempts.
class EchoOut : public OutboundTransAction {
public:
    EchoOut(int value, std::shared_ptr<EchoResult> r, int limit = 3, int number = 40)
        : OutboundTransAction(number, BV_SOCK_STREAM), value_(value), limit_(limit), r_(r) {
        senderKind = BV_SCHEDD;
        receiverKind = BV_STARTD;
    }
    ~EchoOut() override {
        std::lock_guard<std::mutex> g(r_->mu);
        r_->destroyed = 1;
        r_->cv.notify_all();
    }
    void do_command() override {
        int v = value_;
        stream->encode();
        status = stream->route(v) && stream->endofrecord(TRUE);
        if (!status) return;
        int ack = -1;
        stream->decode();
        status = stream->route(ack);
        if (status) stream->skiprecord();
        std::lock_guard<std::mutex> g(r_->mu);
        r_->ack = ack;
    }
    _reinit_rc reInit(int) override {
        std::lock_guard<std::mutex> g(r_->mu);
        r_->reinits++;
        if (r_->reinits >= limit_) {
            dprintfx(1, 0, "%s: echo %d could not be sent. Giving up.\n", dprintf_command(), value_);
            return REINIT_GIVE_UP;
        }
        dprintfx(1, 0, "%s: echo %d could not be sent. Will retry.\n", dprintf_command(), value_);
        return REINIT_RETRY;
    }

private:
    int value_;
    int limit_;
    std::shared_ptr<EchoResult> r_;
};

// The answer of a server handler: reads a number, answers it plus one.
inline int echoAnswer(BvStream& s, int add = 1) {
    int v = 0;
    s.decode();
    if (!s.route(v)) return 0;
    int ack = v + add;
    s.encode();
    return s.route(ack) && s.endofrecord(TRUE);
}

}  // namespace f3
