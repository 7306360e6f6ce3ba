#include "commands/AcctMrgCommand.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/TransAction.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/ScheddAdminMessages.h"

using brev::wire::HistoryAck;
using brev::wire::HistoryAnswer;
using brev::wire::HistoryRequest;

namespace {
unsigned long long statvfsFree(const char* dir) {
    struct statvfs v;
    if (statvfs(dir, &v) != 0) return 0;
    return (unsigned long long)v.f_bavail * v.f_frsize;
}

// The global file, opened for appending and locked exclusively; closes (and unlocks) on exit.
struct GlobalFile {
    int fd = -1;
    off_t start = 0;
    explicit GlobalFile(const string& path) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        start = lseek(fd, 0, SEEK_END);
    }
    // Takes back what a failed transfer appended: only this run's bytes, under the lock.
    void undo() {
        if (fd >= 0 && start >= 0 && ftruncate(fd, start) != 0) {
        }
    }
    ~GlobalFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The signals that end the command from its terminal or a shutdown, held back for a scope.
class HoldInterrupts {
public:
    HoldInterrupts() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~HoldInterrupts() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    HoldInterrupts(const HoldInterrupts&) = delete;
    HoldInterrupts& operator=(const HoldInterrupts&) = delete;

private:
    sigset_t saved_;
};

// The file one transfer is received into: made in the global file's directory and unlinked at
// once, so that a run that is killed leaves nothing of it.
struct ReceiveFile {
    int fd = -1;
    explicit ReceiveFile(const string& dir) {
        for (int i = 0; i < 100 && fd < 0; ++i) {
            string name = dir + string::format("/.bvracctmrg.%d.%d", (int)getpid(), i);
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::unlink(name.c_str());
            } else if (errno != EEXIST) {
                return;
            }
        }
    }
    // Appends what was received to `to`; false (errno set) when not all of it was written.
    bool copyTo(int to) {
        if (lseek(fd, 0, SEEK_SET) != 0) return false;
        char buf[65536];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r == 0) return true;
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            for (ssize_t done = 0; done < r;) {
                ssize_t w = ::write(to, buf + done, (size_t)(r - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                done += w;
            }
        }
    }
    ~ReceiveFile() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

unsigned long long (*AcctMrgCommand::freeSpace)(const char* dir) = &statvfsFree;

AcctMrgCommand::AcctMrgCommand(const char* name, int res) : reservation(res), name_(name) {
    string why;
    if (!BvConfig::this_cluster) BvConfig::readConfiguration(why);
    config_ = BvConfig::this_cluster;
    if (config_) outputDir = config_->value("GLOBAL_HISTORY");
    struct passwd pw, *r = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &r) == 0 && r) user_ = pw.pw_name;
}

int AcctMrgCommand::verifyConfig() {
    if (!config_) return -1;
    if (config_->admins().empty()) return -2;
    if (user_.empty() || !config_->isAdmin(user_)) return -3;
    return 0;
}

void AcctMrgCommand::buildFileName() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &t);
    outputFile = outputDir + (reservation ? "/reservation_globalhist." : "/globalhist.") + stamp;
}

int AcctMrgCommand::sendTransaction(int daemon, const string& host) {
    bytes = 0;
    result = NO_CONNECTION;
    if (!config_ || daemon != 1) return result;
    BvMachineStanza* m = config_->machine(host);
    std::string address = m && !m->address().empty() ? m->address().str() : host.str();
    FileDesc* fd = FileDesc::connectTcp(address.c_str(), config_->streamPort(brev::DaemonKind::Schedd, m), 30);
    if (!fd) return result;
    fd->setReadTimeout(300);
    BvStream s(fd, true);
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::GetHistory));
    if (!(s.routeHeader() && HistoryRequest{reservation}.encode(s) && s.endofrecord(TRUE)))
        return result = SEND_FAILED;
    s.decode();
    HistoryAnswer answer;
    if (!answer.decode(s)) return result = RECEIVE_FAILED;
    switch (answer.status) {
    case HistoryAnswer::FOLLOWS: break;
    case HistoryAnswer::EMPTY: return result = EMPTY;
    case HistoryAnswer::NO_FILE: return result = NO_FILE;
    case HistoryAnswer::NOT_AUTHORIZED:
        return result = strcasecmp(config_->value("SECURITY_MECHANISM").c_str(), "WARDEX") == 0 ? REFUSED
                                                                                                : RECEIVE_FAILED;
    default: return result = RECEIVE_FAILED;
    }
    s.skiprecord();
    // The bytes arrive in a file of this run's own beside the global file (unnamed at once, so
    // that nothing of it outlives the run) and go into the global file only once they have all
    // arrived: a run ended in the middle of a transfer leaves no part of a record behind,
    // which the daemon would send again in full to the next run.
    ReceiveFile part(outputDir);
    if (part.fd < 0) return result = errno == ENOSPC ? NO_SPACE : RECEIVE_FAILED;
    FileDesc target(dup(part.fd));
    NetFile nf(outputFile.c_str(), &target, s);
    bool tooBig = false;
    long long got = nf.receive([&](unsigned long long size) {
        tooBig = size > (freeSpace ? freeSpace : &statvfsFree)(outputDir.c_str());
        return !tooBig;
    });
    // Without an acknowledgement the daemon keeps its file: nothing is lost when the global
    // file cannot take the bytes.
    if (got < 0) return result = tooBig || (nf.fileFault() && errno == ENOSPC) ? NO_SPACE : RECEIVE_FAILED;
    // From the first byte added to the acknowledgement an interrupt waits: the global file
    // gets all of the transfer or none of it, and the daemon empties its file only then.
    HoldInterrupts held;
    GlobalFile out(outputFile);
    if (out.fd < 0) return result = errno == ENOSPC ? NO_SPACE : RECEIVE_FAILED;
    if (!part.copyTo(out.fd) || fsync(out.fd) != 0) {
        bool full = errno == ENOSPC;
        out.undo();
        return result = full ? NO_SPACE : RECEIVE_FAILED;
    }
    s.encode();
    if (!(HistoryAck{1}.encode(s) && s.endofrecord(TRUE))) return result = RECEIVE_FAILED;
    bytes = got;
    return result = DONE;
}
