#include "commands/MoveSpool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/CmdUtil.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/InstanceLock.h"
#include "daemon/JobFiles.h"
#include "daemon/JobQueue.h"
#include "daemon/TransAction.h"
#include "model/Job.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/NetFile.h"

using brev::wire::MoveSpoolAnswer;
using brev::wire::MoveSpoolHeader;
using brev::wire::MoveSpoolReturn;

namespace brev {
int moveSpoolResultTimeout = 300;
}  // namespace brev

namespace {

// The port on which the target's scheduler daemon reports each job's outcome. Only
// connections from the target's own addresses are read.
class ReturnPort {
public:
    explicit ReturnPort(std::vector<in_addr> allowed)
        : listener_("", std::move(allowed), [this](BvStream& s, const std::atomic<bool>& stop) { read(s, stop); },
                    [](const char* from) {
                        dprintfx(D_ALWAYS, "%s: a result from %s, which is not the target host, was refused.\n",
                                 MyName, from);
                    }) {}
    int port() const { return listener_.port(); }

    // The outcome of a job, waited for at most `seconds`; false when none came.
    bool wait(const string& job, MoveSpoolReturn& out, int seconds) {
        std::unique_lock<std::mutex> g(mu_);
        bool got = cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return results_.count(job.str()) > 0; });
        if (got) out = results_[job.str()];
        return got;
    }

private:
    // One or more results, each after a route header, until the batch or the connection ends.
    void read(BvStream& s, const std::atomic<bool>& stop) {
        s.decode();
        while (!stop && s.routeHeader()) {
            if (routeNumber(s.routeWord()) != transNumber(Trans::MoveSpoolJobsCmd)) break;
            MoveSpoolReturn r;
            if (!r.decode(s)) break;
            s.skiprecord();
            std::lock_guard<std::mutex> g(mu_);
            results_[r.jobId.str()] = r;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, MoveSpoolReturn> results_;
    // Last: it stops (and its readers end) before the results go.
    brev::ReportListener listener_;
};

// A failed exchange that the daemon reports nothing about: no connection, or a broken one.
constexpr int kBroken = -100;

int answer(BvStream& s) {
    s.decode();
    MoveSpoolAnswer a{-1};
    if (!a.decode(s)) return kBroken;
    s.skiprecord();
    return a.code;
}

// One job's exchange with the target's scheduler daemon; 1 when the daemon stored the job,
// else the answer that ended it or kBroken, with `why` set.
int sendJob(const std::string& address, int port, Job* job, int key, const string& spool, const string& original,
            int last, int apiPort, string& why) {
    auto broken = [&](const string& text) {
        why = text;
        return kBroken;
    };
    auto ended = [&](const char* what, int a) {
        why = string::format("%s was answered with %d", what, a);
        return a;
    };
    FileDesc* fd = FileDesc::connectTcp(address.c_str(), port, 30);
    if (!fd) return broken(string::format("cannot connect to the scheduler daemon at %s port %d", address.c_str(), port));
    fd->setReadTimeout(300);
    BvStream s(fd, true);
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::MoveSpoolJobsCmd));
    MoveSpoolHeader h{last, apiPort, original};
    if (!(s.routeHeader() && h.encode(s) && s.endofrecord(TRUE))) return broken("the request could not be sent");
    int a = answer(s);
    if (a != 1) return ended("the header", a);
    s.encode();
    Element* e = job;
    if (!(s.route(e) && s.endofrecord(TRUE))) return broken("the job could not be sent");
    a = answer(s);
    if (a != 1) return ended("the job", a);
    if (job->kind != Job::JOB_API) {
        for (int i = 0; i < job->executableCount; ++i) {
            string path = brev::spoolExecutablePath(spool, key, i);
            FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (!f) return broken(string::format("the executable %s cannot be read", path.c_str()));
            NetFile nf(path.c_str(), f, s);
            long long sent = nf.send();
            delete f;
            if (sent < 0) return broken(string::format("the executable %s could not be sent", path.c_str()));
        }
        a = answer(s);
        if (a != 1) return ended("the executables", a);
        string jcf = brev::spoolCommandFilePath(spool, key);
        FileDesc* f = FileDesc::open(jcf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        int follows = f ? 1 : 0;
        s.encode();
        bool ok = s.route(follows) && s.endofrecord(TRUE);
        if (ok && f) {
            NetFile nf(jcf.c_str(), f, s);
            ok = nf.send() >= 0;
        }
        delete f;
        if (!ok) return broken("the job command file could not be sent");
    }
    a = answer(s);
    if (a != 1) return ended("the store of the job", a);
    return 1;
}

// Takes a moved job out of the spool it came from: its records of the job queue, then its
// spool files (its command file, executables and checkpoint files). False when the records
// stay.
bool leaveSpool(JobQueue& q, Job& job, int key, const string& spool) {
    std::vector<std::string> files{brev::spoolCommandFilePath(spool, key)};
    for (int i = 0; i < job.executableCount; ++i) {
        files.push_back(brev::spoolExecutablePath(spool, key, i));
        files.push_back(files.back() + ".tmp");
    }
    for (int i = 0; i < job.stepCount(); ++i) files.push_back(brev::spoolCheckpointPath(spool, key, i));
    if (q.clearJobQueueKey(key, files) != 0) {
        dprintfx(D_ALWAYS, "%s: job %s cannot be removed from the job queue of %s: %s\n", MyName, job.id().c_str(),
                 spool.c_str(), std::strerror(errno));
        return false;
    }
    for (const std::string& f : files)
        if (unlink(f.c_str()) != 0 && errno != ENOENT)
            dprintfx(D_ALWAYS, "%s: %s cannot be removed: %s\n", MyName, f.c_str(), std::strerror(errno));
    return true;
}

}  // namespace

int bvr_move_spool(BVR_HANDLE*, BVR_MOVE_SPOOL_REQUEST* request, BvrMoveSpoolCallback callback, BvError** error) {
    if (error) *error = nullptr;
    auto fail = [&](BvError* e) {
        if (error)
            *error = e;
        else
            delete e;
        return -1;
    };
    BVR_MOVE_SPOOL_PARMS* p = request ? request->parms : nullptr;
    if (!p || !p->hosts || !p->hosts[0] || !p->spoolDir)
        return fail(new BvError(-1, "%s: the spool move names no target host or spool directory.", MyName));
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return fail(new BvError(-1, "%s: 2512-023 Could not obtain configuration data.", MyName));
    string target = p->hosts[0];
    string spool = p->spoolDir;
    BvMachineStanza* m = c->machine(target);
    if (!m) return fail(new BvError(-1, "%s: %s is not a machine of the cluster.", MyName, target.c_str()));
    std::string address = m->address().empty() ? target.str() : m->address().str();
    int port = c->streamPort(brev::DaemonKind::Schedd, m);

    // The spool's daemon must be gone: it would write the job queue while this command takes
    // the moved jobs out of it. Its lock is held for the move, so that it cannot start
    // meanwhile either. A file system without record locks cannot tell; the move goes on.
    struct SpoolLock {
        int fd = -1;
        ~SpoolLock() {
            if (fd >= 0) ::close(fd);
        }
    } lock;
    long holder = 0;
    std::string why;
    const std::string lockPath = spool.str() + "/" + brev::kScheddSpoolLock;
    // A directory that turns out to hold no job queue keeps no lock file of this command's.
    const bool lockFileWasThere = ::access(lockPath.c_str(), F_OK) == 0;
    if (brev::InstanceLock::take(lockPath, lock.fd, holder, why) ==
        brev::InstanceLock::Held) {
        // The holder may be another run of this command moving the same spool.
        std::string holderName;
        if (holder > 0) std::getline(std::ifstream("/proc/" + std::to_string(holder) + "/comm"), holderName);
        if (holderName == "bvrmovespool")
            return fail(new BvError(-1, "%s: another bvrmovespool (process %ld) moves the spool directory %s; no job is "
                                        "moved.",
                                    MyName, holder, spool.c_str()));
        return fail(new BvError(-1, "%s: the scheduler daemon of the spool directory %s still runs%s; no job is moved.",
                                MyName, spool.c_str(),
                                holder > 0 ? (" (process " + std::to_string(holder) + ")").c_str() : ""));
    }
    // The lost daemon's job queue: its jobs, each with its steps and the number its records
    // and spool files are stored under.
    std::vector<std::pair<Job*, int>> jobs;
    std::unique_ptr<JobQueue> q;
    try {
        q = std::make_unique<JobQueue>((spool + "/job_queue").c_str(), O_RDWR, 0600);
        q->setScanThreads(1);
        q->scanKeyed([&](Job* j, int key) {
            j->get_ref("bvr_move_spool");
            jobs.emplace_back(j, key);
            return 0;
        });
    } catch (BvError* e) {
        if (!lockFileWasThere && lock.fd >= 0) ::unlink(lockPath.c_str());
        return fail(e);
    }
    // Job records the scan could not read (it named each) stay in the spool, not moved.
    const size_t stored = q->jobRecordCount();
    const int unreadable = stored > jobs.size() ? (int)(stored - jobs.size()) : 0;
    // The daemon that held them: the scheduler host of the jobs.
    string original = jobs.empty() ? string() : jobs[0].first->scheddHost;
    ReturnPort results(m->addresses());
    if (results.port() <= 0) {
        for (auto& [j, key] : jobs) j->rel_ref("bvr_move_spool");
        return fail(new BvError(-1, "%s: no port can be opened for the results of the move.", MyName));
    }
    int failed = 0;
    std::vector<std::string> kept;  // moved jobs whose records could not be removed here
    for (size_t i = 0; i < jobs.size(); ++i) {
        auto [j, key] = jobs[i];
        string id = j->id();
        string why;
        int rc = sendJob(address, port, j, key, spool, original, i + 1 == jobs.size() ? 1 : 0, results.port(), why);
        MoveSpoolReturn r;
        // A refusal is reported by the daemon as well (soon); a broken exchange is not.
        bool reported = rc != kBroken &&
                        results.wait(id, r, rc == 1 ? brev::moveSpoolResultTimeout : std::min(10, brev::moveSpoolResultTimeout));
        BvError* data = nullptr;
        int bad = 1;
        if (reported) {
            // The daemon's final flag says whether the job was moved; the code says what
            // happened (a 2512-200 error carries code 0).
            bad = r.final != 1;
            data = new BvError(r.rc, "%s", r.message.c_str());
        } else {
            data = new BvError(-1, "%s: job %s: %s.", MyName, id.c_str(),
                               why.empty() ? "no result came from the target scheduler daemon" : why.c_str());
        }
        if (bad) ++failed;
        // A job the target took is no longer this spool's: left here, the daemon that held it
        // would run it again when it starts.
        if (!bad && !leaveSpool(*q, *j, key, spool)) kept.push_back(id.str());
        if (callback) callback(id.c_str(), bad, data);
        delete data;
        j->rel_ref("bvr_move_spool");
    }
    if (failed || unreadable) {
        string text = string::format("%s: %d of %d jobs were not moved to %s.", MyName, failed + unreadable,
                                     (int)jobs.size() + unreadable, target.c_str());
        if (unreadable)
            text = string::format("%s: %d job records of the job queue of %s cannot be read; they stay there.\n",
                                  MyName, unreadable, spool.c_str()) +
                   text;
        return fail(new BvError(-1, "%s", text.c_str()));
    }
    if (!kept.empty()) {
        std::string names;
        for (const std::string& k : kept) names += (names.empty() ? "" : ", ") + k;
        return fail(new BvError(-1,
                                "%s: the jobs %s were moved to %s, but their records could not be removed from the "
                                "job queue of %s: remove them before the scheduler daemon that held them starts again.",
                                MyName, names.c_str(), target.c_str(), spool.c_str()));
    }
    return 0;
}
