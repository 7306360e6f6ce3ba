// The user mapping between clusters: the cluster_user_mapper installation exit, run as the
// administrator account with a time limit, and the credential an arriving job runs with.
#include "schedd/SqUserMapper.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "config/BvMasterConfig.h"
#include "core/Log.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "thread/Event.h"

namespace {

constexpr int kSet = 56;
// What is read of the exit's standard output: its first line comes from the first 8 KiB.
constexpr size_t kMappedNameRead = 8192;
// What is kept of its standard error for the log.
constexpr size_t kErrorKept = 65536;

std::string errnoText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

}  // namespace

// The administrator account's ids and groups, -1 when it is not a user here.
MusterBrevProcess::Ids MusterBrevProcess::adminIds() {
    Ids ids;
    BvCluster* c = BvConfig::this_cluster;
    string admin = c && c->masterConfig() ? c->masterConfig()->userid() : string();
    if (admin.empty()) return ids;
    struct passwd pw;
    char* buf = nullptr;
    if (getpwnam_bv(admin.c_str(), &pw, &buf, 1024) == 0) {
        ids.uid = (int)pw.pw_uid;
        ids.gid = (int)pw.pw_gid;
        int n = 64;
        ids.groups.resize((size_t)n);
        if (getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) {
            ids.groups.resize((size_t)n);
            if (getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) n = 0;
        }
        ids.groups.resize((size_t)n);
    }
    free(buf);
    return ids;
}

namespace {

// This cluster's name among the clusters, empty when it has no record.
string localClusterName() {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getMCluster() : nullptr;
    string name = mc ? mc->name() : string();
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    return name;
}


}  // namespace

// ================================================================ BrevProcess

BrevProcess::BrevProcess(int uid, int gid, std::vector<gid_t> groups) : uid_(uid), gid_(gid), groups_(std::move(groups)) {}

void BrevProcess::initialize() {
    // Only async-signal-safe calls here: the daemon has threads.
    if (geteuid() != 0 && (!brev::isId(uid_) || getuid() != (uid_t)uid_) && seteuid(0) != 0) {
        char line[96];
        int n = snprintf(line, sizeof line, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        ssize_t w = write(2, line, (size_t)std::max(n, 0));
        (void)w;
        _exit(-1);
    }
    if (geteuid() != 0 && brev::isId(uid_) && getuid() == (uid_t)uid_ && getgid() == (gid_t)gid_) return;
    bool ok = brev::isId(uid_) && brev::isId(gid_) && setgroups(groups_.size(), groups_.data()) == 0 && setgid((gid_t)gid_) == 0 &&
              setuid((uid_t)uid_) == 0 && getuid() == (uid_t)uid_ && geteuid() == (uid_t)uid_ &&
              getgid() == (gid_t)gid_;
    // Root must not be reachable again from another account.
    if (ok && uid_ != 0 && (setuid(0) == 0 || seteuid(0) == 0)) ok = false;
    if (!ok) {
        // The line goes to the child's standard error, which the daemon copies into its log.
        char line[96];
        int n = snprintf(line, sizeof line, "Error: cannot set process credentials to uid %d, gid %d. errno = %d\n",
                         uid_, gid_, errno);
        ssize_t w = write(2, line, (size_t)std::max(n, 0));
        (void)w;
        abort();
    }
}

// ================================================================ MusterBrevProcess

const char* const MusterBrevProcess::kScript = "exec \"$0\" \"$@\"";

MusterBrevProcess::MusterBrevProcess() : MusterBrevProcess(adminIds()) {}

std::vector<std::string> MusterBrevProcess::shellArgs(const std::vector<std::string>& exitArgs) {
    std::vector<std::string> v{"sh", "-c", kScript};
    v.insert(v.end(), exitArgs.begin(), exitArgs.end());
    return v;
}

int MusterBrevProcess::start(Event* exited, int fds[3], const std::vector<std::string>& args) {
    if (args.empty()) return -EINVAL;
    args_ = shellArgs(args);
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return openfd(exited, fds, "/bin/sh", argv_.data());
}

int MusterBrevProcess::startExit(Event* exited, int fds[3], const std::vector<std::string>& args, const char* fn) {
    int rc = !brev::isId(uid()) || !brev::isId(gid()) ? -ENOENT : start(exited, fds, args);
    if (rc != 0) {
        if (!brev::isId(uid())) dprintfx(D_ALWAYS, "(MUSTER) %s: The administrator account is not a user of this machine.\n", fn);
        dprintfx(D_ALWAYS, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn,
                 args.empty() ? "" : args[0].c_str(), -rc, errnoText(-rc).c_str());
    }
    return rc;
}

void MusterBrevProcess::execIt() {
    // The script is fixed: $0 is the exit's path and "$@" its arguments, each one word.
    if (!argv_.empty()) execv("/bin/sh", argv_.data());
}

// ================================================================ the wait

namespace sqexit {
void logErrorOutput(const char* label, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        dprintfx(D_ALWAYS, "%s: %s\n", label, line.c_str());
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
}


bool awaitChild(Process& p, Event& exited, int out, int err, int seconds, std::string& outText, std::string& errText,
                size_t cap, int* readError) {
    WithoutControl free;
    if (readError) *readError = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct pollfd fd[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* to[2] = {&outText, &errText};
    int open = (out >= 0) + (err >= 0);
    if (out < 0) fd[0].fd = -1;
    if (err < 0) fd[1].fd = -1;
    bool inTime = true;
    char buf[8192];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            inTime = false;
            break;
        }
        int n = ::poll(fd, 2, (int)std::min<long long>(left, 1000));
        if (n < 0 && errno != EINTR) {
            inTime = false;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fd[i].fd < 0 || !(fd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fd[i].fd, buf, sizeof buf);
            if (got > 0) {
                size_t room = cap > to[i]->size() ? cap - to[i]->size() : 0;
                to[i]->append(buf, std::min((size_t)got, room));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (got < 0 && i == 0 && readError && *readError == 0) *readError = errno ? errno : EIO;
                fd[i].fd = -1;
                --open;
            }
        }
    }
    if (!inTime) p.kill(SIGKILL);
    // The outputs have ended: the child is ending, or was killed.
    int code = 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (!exited.wait_for((int)std::max<long long>(left, 5000), code)) {
        inTime = false;
        p.kill(SIGKILL);
        exited.wait();
    }
    return inTime;
}

}  // namespace sqexit

// ================================================================ SqDaemon

bool SqDaemon::userMapperConfigured() {
    BvCluster* c = BvConfig::this_cluster;
    return c && !c->clusterUserMapper().empty();
}

int SqDaemon::userMapperProcess(string& user, string& cluster, string& mapped, string& message) {
    BvCluster* c = BvConfig::this_cluster;
    string path = c ? c->clusterUserMapper() : string();
    int limit = c ? (int)c->clusterExitTimeout() : 60;
    // The exit must exist, be readable and be executable; the first refusal counts.
    for (int mode : {F_OK, R_OK, X_OK}) {
        if (::access(path.c_str(), mode) == 0) continue;
        int e = errno;
        message = string();
        dprintfToBuf(message, D_ALWAYS, kSet, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                     "", "cluster_user_mapper", path.c_str(), e, errnoText(e).c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
        return -1;
    }
    std::vector<std::string> args{path.str(), user.str(), cluster.str(), "1"};
    dprintfx(D_MUSTER, "(MUSTER) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
    MusterBrevProcess proc;
    Event exited;
    int fds[3] = {-1, -1, -1};
    int rc = proc.startExit(&exited, fds, args, __PRETTY_FUNCTION__);
    if (rc != 0) {
        message = string();
        dprintfToBuf(message, D_ALWAYS, kSet, 5,
                     "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error occurred invoking the user mapper installation exit.\n",
                     "", user.c_str(), cluster.c_str());
        return -1;
    }
    // The exit reads end-of-file at once.
    ::close(fds[0]);
    std::string out, err;
    bool inTime = sqexit::awaitChild(proc, exited, fds[1], fds[2], limit, out, err, std::max(kMappedNameRead, kErrorKept));
    ::close(fds[1]);
    ::close(fds[2]);
    if (out.size() > kMappedNameRead) out.resize(kMappedNameRead);

    int result = 0;
    if (out.empty()) {
        message = string();
        dprintfToBuf(message, D_ALWAYS, kSet, 6,
                     "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n", "",
                     path.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
        result = -1;
    } else {
        size_t nl = out.find('\n');
        std::string name = out.substr(0, nl);
        // A name is one line of text: what follows a NUL is not part of it.
        name.resize(strnlen(name.c_str(), name.size()));
        mapped = string(name.c_str());
        dprintfx(D_MUSTER, "(MUSTER) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
                 user.c_str(), cluster.c_str(), mapped.c_str());
    }
    sqexit::logErrorOutput("Cluster User Mapper", err);

    int st = proc.exitStatus();
    int termsig = st & 0x7f, core = (st & 0x80) ? 1 : 0, code = (st >> 8) & 0xff;
    if (code > 128) code -= 256;
    dprintfx(termsig || code < 0 || !inTime ? D_ALWAYS : D_MUSTER, "(MUSTER) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.c_str(), termsig, core, code);
    if (!inTime)
        dprintfx(D_ALWAYS, "(MUSTER) userMapperProcess: The user mapper program %s did not end within %d seconds and was stopped.\n",
                 path.c_str(), limit);
    // An exit ended by a signal (killed at its time limit too) has not finished its answer.
    if (result == 0 && (code < 0 || termsig != 0 || !inTime)) {
        message = string();
        dprintfToBuf(message, D_ALWAYS, kSet, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", "",
                     path.c_str(), code < 0 ? code : -1);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
        mapped = string();
        result = -1;
    }
    return result;
}

string* SqDaemon::mapUserCredential(ScheddJob* sj, int rc, string mapped, string message) {
    SqJob* job = sj ? sj->job : nullptr;
    if (!job) return new string(message);
    bool exitSet = userMapperConfigured();
    if (exitSet)
        dprintfx(D_MUSTER, "(MUSTER) %s: mapped user name is %s, message is %s, rc = %d\n", __PRETTY_FUNCTION__,
                 mapped.c_str(), message.c_str(), rc);
    if (rc != 0) return new string(message);
    if (!exitSet) mapped = job->owner;
    // The job runs as the user of that name here: one this machine knows, and not root
    // unless the cluster allows root's jobs. An empty mapped name is nobody (never the name
    // the job came with).
    if (!exitSet || !mapped.empty()) {
        job->owner = mapped;
        if (deCryption(job) == 0) return nullptr;
    }
    auto* text = new string;
    dprintfToBuf(*text, D_ALWAYS, kSet, 4, "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                 "", mapped.c_str(), job->id().c_str(), localClusterName().c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text->c_str());
    return text;
}
