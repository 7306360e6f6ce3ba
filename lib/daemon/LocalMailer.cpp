/*
 * Turns a recipient list, a subject and body text into one message and pipes it to a separately
 * spawned mail program. initialize comes first, since it clears the recipients and the body;
 * append_line then adds text without a line end of its own, and send delivers the whole. send
 * leaves the stored message in place, so a second call sends the same mail again. One deadline
 * covers both feeding the program and waiting for its exit.
 */
#include "daemon/LocalMailer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/BvCluster.h"
#include "core/Log.h"

extern char** environ;

bool LocalMailer::validRecipient(const string& r) {
    std::string s = r.str();
    // A leading '-' could be taken for an option by a mail program. Together with the checks
    // below, "ann" and "ann@h1" pass while "ann@" and "a@b@c" fail.
    if (s.empty() || s.size() > 256 || s[0] == '-' || s[0] == '@' || s[0] == '.') return false;
    int ats = 0;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '@') {
            ++ats;
            continue;
        }
        if (!(std::isalnum(u) || c == '.' || c == '_' || c == '+' || c == '-' || c == '%')) return false;
    }
    if (ats > 1 || s.back() == '@') return false;
    return true;
}

void LocalMailer::initialize(const string& to, const string& host, const string& subject) {
    to_.clear();
    body_ = string();
    std::string list = to.str(), cur;
    // Ends the current word; empty words, as between the comma and the blank of "ann, bob@h2", are
    // skipped. With host "h1" that list gives ann@h1 and bob@h2.
    auto take = [&] {
        if (cur.empty()) return;
        string r(cur);
        if (cur.find('@') == std::string::npos && !host.empty()) r = r + "@" + host;
        if (validRecipient(r))
            to_.push_back(r);
        else
            dprintfx(D_ALWAYS, "%s: mail recipient \"%s\" is not a user name or address; it is left out.\n",
                     dprintf_command(), r.c_str());
        cur.clear();
    };
    for (char c : list) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
            take();
        else
            cur += c;
    }
    take();
    std::string subj = subject.str();
    while (!subj.empty() && (subj.back() == '\n' || subj.back() == '\r')) subj.pop_back();
    // A line break left inside would end the Subject header and turn the rest into further message
    // lines.
    for (char& c : subj)
        if (c == '\n' || c == '\r') c = ' ';
    subject_ = string(subj);
}

void LocalMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[1024];
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    // n leaves out the terminating zero: 1023 characters still fit in small, while 1024 take the
    // second pass with a buffer of 1025.
    if (static_cast<size_t>(n) < sizeof small) {
        body_ += small;
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, ap2);
        big.resize(static_cast<size_t>(n));
        body_ += string(big);
    }
    va_end(ap2);
}

int LocalMailer::send() {
    if (to_.empty()) {
        dprintfx(D_ALWAYS, "%s: mail \"%s\" has no valid recipient; not sent.\n", dprintf_command(), subject_.c_str());
        return -1;
    }
    string program = program_;
    if (program.empty() && BvConfig::this_cluster) program = BvConfig::this_cluster->mailProgram();
    if (program.empty()) program = "/usr/sbin/sendmail";

    std::string msg = "To:";
    for (size_t i = 0; i < to_.size(); ++i) msg += std::string(i ? ", " : " ") + to_[i].c_str();
    msg += "\nSubject: " + subject_.str() + "\n\n" + body_.str();
    if (msg.empty() || msg.back() != '\n') msg += "\n";

    std::vector<std::string> args{program.str(), "-oi", "--"};
    for (const string& r : to_) args.push_back(r.str());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or go away before the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec keeps the write end out of the mail program; holding it, the program would
    // never see the end of its input.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's pid, which kill(-pid) below relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // With this copy closed, a write fails with EPIPE once the read end has no holder left,
    // instead of filling a pipe nobody reads.
    close(pipefd[0]);
    if (rc != 0) {
        close(pipefd[1]);
        dprintfx(D_ALWAYS, "%s: cannot run the mail program %s: %s\n", dprintf_command(), program.c_str(),
                 std::strerror(rc));
        return -1;
    }
    // A mail program that stops reading must not end this process with SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    // Both the write and the wait for the end are bounded by the program's time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(programSeconds_);
    auto msLeft = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    // A blocking write could outlast the deadline; a full pipe now gives EAGAIN, and poll waits no
    // longer than the time left.
    fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
    bool written = true, late = false;
    size_t off = 0;
    while (off < msg.size()) {
        ssize_t w = write(pipefd[1], msg.data() + off, msg.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{pipefd[1], POLLOUT, 0};
            int left = msLeft();
            if (left == 0 || (poll(&p, 1, left) == 0 && msLeft() == 0)) {
                written = false;
                late = true;
                break;
            }
            continue;
        }
        if (w <= 0) {
            written = false;
            break;
        }
        off += static_cast<size_t>(w);
    }
    close(pipefd[1]);
    if (!written) {
        timespec zero{0, 0};
        // Done before the old mask returns, or the signal could be delivered then. The zero
        // timeout returns at once if none is pending.
        sigtimedwait(&pipeSet, nullptr, &zero);  // consume the pending SIGPIPE
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The end is waited for on a descriptor of the process, so that the wait can be bounded
    // without polling; where the system has none, it is waited for as it comes.
    int pfd = late ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (!late && pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int left = msLeft();
        int n = left == 0 ? 0 : poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) late = true;
        break;
    }
    if (pfd >= 0) close(pfd);
    if (late) {
        dprintfx(D_ALWAYS, "%s: the mail program %s did not take the mail \"%s\" within %d seconds; it is ended.\n",
                 dprintf_command(), program.c_str(), subject_.c_str(), programSeconds_);
        // Sent before waitpid: until the child is reaped, its number cannot pass to another
        // process.
        kill(-pid, SIGKILL);
    }
    int status = -1;  // stays a failure when the exit cannot be learnt
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (late) return -1;
    // A message cut short counts as failed even when the program exits with 0.
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintfx(D_ALWAYS, "%s: the mail program %s did not take the mail \"%s\" (status %d).\n",
                 dprintf_command(), program.c_str(), subject_.c_str(), status);
        return -1;
    }
    return 0;
}
