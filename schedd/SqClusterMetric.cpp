// The choice of a cluster by the cluster_metric installation exit: a job submitted for a
// multicluster configuration that leaves the choice to the site arrives here; the exit runs on
// a thread of its own as the administrator account, with the job id, the number of candidate
// clusters and their names as separate arguments; the first line of its output names the
// cluster. The job then leaves through this daemon when it is an outbound scheduler daemon for
// that cluster, else through the first outbound daemon of this cluster (ForwardRemoteJob 138).
#include "schedd/SqClusterMetric.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/RemoteReturn.h"
#include "model/ClusterInfo.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/SqUserMapper.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace {

constexpr int kSet = 56;
const char* const kPrefix = "bvsubmit: ";
const char* const kExit = "cluster_metric";
const char* const kKeyword = "CLUSTER_METRIC";
// What is kept of the exit's standard error for the log.
constexpr size_t kErrorKept = 65536;

std::string errnoText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

string invokeFailedText(const string& jobId) {
    string t;
    dprintfToBuf(t, D_ALWAYS, kSet, 2,
                 "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
                 kPrefix, jobId.c_str(), kExit, kExit);
    return t;
}

using Control = WithControl;  // thread/Thread.h

// The job's write lock for the change of its cluster record.
struct JobWriteLock {
    ScheddJob* sj;
    const char* fn;
    JobWriteLock(ScheddJob* j, const char* f) : sj(j), fn(f) { sj->Lock(fn); }
    ~JobWriteLock() { sj->UnLock(fn); }
    JobWriteLock(const JobWriteLock&) = delete;
    JobWriteLock& operator=(const JobWriteLock&) = delete;
};


}  // namespace

namespace sqmetric {

Choice choiceOf(const ExitRun& run) {
    Choice c;
    c.signal = run.status & 0x7f;
    c.code = (run.status >> 8) & 0xff;
    if (c.code > 128) c.code -= 256;
    // An exit killed by a signal (at its time limit too), whose output could not be read, or
    // that reports a failure has not given its answer.
    c.failed = c.code != 0 || c.signal != 0 || !run.inTime || run.readError != 0;
    if (c.failed) return c;
    std::string text = run.out.substr(0, kAnswerRead);
    text = text.substr(0, text.find('\n'));
    // A name is text: what follows a NUL is not part of it.
    text.resize(strnlen(text.c_str(), text.size()));
    c.cluster = text;
    return c;
}

void recordChoice(ScheddJob* sj, ClusterInfo* ci, const string& cluster, const string& local) {
    JobWriteLock lock(sj, "void sqmetric::recordChoice(ScheddJob*, ClusterInfo*, const String&, const String&)");
    ci->metricRequest = 0;
    ci->schedulingCluster = cluster;
    ci->submittingCluster = local;
    ci->sendingCluster = local;
    ci->clusterList.clear();
    ci->clusterList.push_back(cluster);
}

}  // namespace sqmetric

// ================================================================ the check and the thread

int SqDaemon::processClusterMetric(ScheddJob* sj, string& message) {
    const char* fn = "processClusterMetric";
    BvCluster* c = BvConfig::this_cluster;
    string path = c ? c->clusterMetric() : string();
    string jobId = sj ? sj->jobId : string();
    dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
    message = string();
    if (path.empty()) {
        dprintfToBuf(message, D_ALWAYS, kSet, 3, "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                     kPrefix, jobId.c_str(), kExit, kKeyword);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, message.c_str());
        return 3;
    }
    // The exit must exist, be readable and be executable; the first refusal counts.
    for (int mode : {F_OK, R_OK, X_OK}) {
        if (::access(path.c_str(), mode) == 0) continue;
        int e = errno;
        dprintfx(D_ALWAYS,
                 "(MUSTER) processClusterMetric: Cannot access cluster metric installation exit %s. Job not submitted, errno=%d [%s].\n",
                 path.c_str(), e, errnoText(e).c_str());
        dprintfToBuf(message, D_ALWAYS, kSet, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                     kPrefix, kExit, path.c_str(), e, errnoText(e).c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, message.c_str());
        return 3;
    }
    dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(sj) == 0) {
        dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    message = invokeFailedText(jobId);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, message.c_str());
    return 3;
}

int SqDaemon::invokeClusterMetric(ScheddJob* sj) {
    const char* fn = "int SqDaemon::invokeClusterMetric(ScheddJob*)";
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "(MUSTER) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    // The thread's reference keeps the job's record until the thread ends.
    int n = sj->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, sj->jobId.c_str(), n);
    int rc = Thread::start(Thread::default_attrs, &SqDaemon::metricThread, this, sj, 1, "metricThread");
    if (rc >= 0) {
        dprintfx(D_MUSTER, "(MUSTER) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
        return 0;
    }
    dprintfx(D_ALWAYS, "(MUSTER) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             sj->jobId.c_str(), rc);
    string id = sj->jobId;
    n = sj->rel_ref(fn);
    dprintfx(n ? D_LOCKING : D_ALWAYS,
             n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             fn, id.c_str(), n);
    return 1;
}

void SqDaemon::metricThread(void* daemon, void* job) {
    const char* fn = "static void SqDaemon::metricThread(void*, void*)";
    auto* d = static_cast<SqDaemon*>(daemon);
    auto* sj = static_cast<ScheddJob*>(job);
    dprintfx(D_MUSTER, "(MUSTER) metricThread: Calling metricProcess.\n");
    d->metricProcess(sj);
    string id = sj->jobId;
    int n = sj->rel_ref(fn);
    dprintfx(n ? D_LOCKING : D_ALWAYS,
             n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             fn, id.c_str(), n);
}

// ================================================================ the run and the routing

void SqDaemon::metricProcess(ScheddJob* sj) {
    const char* fn = "void SqDaemon::metricProcess(ScheddJob*)";
    Control control;
    SqJob* job = sj ? sj->job : nullptr;
    if (!job) return;
    const string jobId = sj->jobId;
    ClusterInfo* ci = job->clusterInfo();
    BvCluster* c = BvConfig::this_cluster;
    string program = c ? c->clusterMetric() : string();
    int limit = c ? (int)c->clusterExitTimeout() : 60;
    string error;

    auto reject = [&] {
        if (error.empty()) error = invokeFailedText(jobId);
        sendSubmitReturnData(job, brev::RETURN_DIRECT, 1, -1, -1, error);
        remoteJobServices(this)->removeJob(job);
    };
    if (!ci || program.empty()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s has no cluster record or no cluster metric exit.\n", fn, jobId.c_str());
        return reject();
    }

    // The exit gets each value as one word of its own.
    std::vector<std::string> args{program.str(), jobId.str(), std::to_string(ci->clusterList.size())};
    std::string names;
    for (const string& name : ci->clusterList) {
        args.push_back(name.str());
        names += name.str() + " ";
    }
    MusterBrevProcess proc;
    Event exited;
    int fds[3] = {-1, -1, -1};
    int rc = proc.startExit(&exited, fds, args, fn);
    if (rc != 0) {
        error = invokeFailedText(jobId);
        return reject();
    }
    dprintfx(D_MUSTER, "(MUSTER) metricProcess: invoked program %s with jobid %s, size %s, cluster list : %s\n",
             program.c_str(), jobId.c_str(), args[2].c_str(), names.c_str());
    // The exit reads end-of-file at once.
    ::close(fds[0]);
    sqmetric::ExitRun run;
    std::string err;
    run.inTime = sqexit::awaitChild(proc, exited, fds[1], fds[2], limit, run.out, err,
                                    std::max(sqmetric::kAnswerRead, kErrorKept), &run.readError);
    ::close(fds[1]);
    ::close(fds[2]);
    run.status = proc.exitStatus();
    sqexit::logErrorOutput("Cluster Metric", err);
    if (run.readError)
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot read the output of %s, errno=%d [%s].\n", fn, program.c_str(),
                 run.readError, errnoText(run.readError).c_str());
    if (!run.inTime)
        dprintfx(D_ALWAYS, "(MUSTER) metricProcess: The cluster metric program %s did not end within %d seconds and was stopped.\n",
                 program.c_str(), limit);
    sqmetric::Choice choice = sqmetric::choiceOf(run);
    if (!choice.failed) dprintfx(D_MUSTER, "(MUSTER) metricProcess: metric returned cluster %s.\n", choice.cluster.c_str());
    if (choice.signal)
        dprintfx(D_ALWAYS, "(MUSTER) metricProcess: metric program ended by signal %d\n", choice.signal);
    dprintfx(choice.code == 0 ? D_MUSTER : D_ALWAYS, "(MUSTER) metricProcess: metric program exited with %d\n",
             choice.code);
    if (choice.failed) {
        error = invokeFailedText(jobId);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, error.c_str());
        return reject();
    }
    if (choice.cluster.empty()) {
        error = string::format("%s The %s installation exit returned NULL cluster name.\n", kPrefix, kExit);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, error.c_str());
        return reject();
    }
    const string answer(choice.cluster.c_str());

    string local;
    if (BvMCluster* m = c ? c->getMCluster() : nullptr) {
        local = m->name();
        m->rel_ref(fn);
    }
    sqmetric::recordChoice(sj, ci, answer, local);

    string command("bvsubmit");
    if (c && c->amIOutboundMachine(answer)) {
        if (sendRemoteJob(ci, sj, command) != 0) {
            error = brev::remoteJobErrorText(command, jobId);
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, error.c_str());
            return reject();
        }
        return;
    }
    std::vector<string> outbound;
    if (!c || c->getLocalOutboundScheddList(answer, outbound) != 0 || outbound.empty()) {
        dprintfToBuf(error, D_ALWAYS, 1, 131, "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                     command.c_str(), answer.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, error.c_str());
        return reject();
    }
    auto svc = remoteJobServices(this);
    auto* tx = new ForwardRemoteJobOutboundTransaction(transNumber(Trans::ForwardRemoteJobCmd), BV_SOCK_STREAM, sj,
                                                       outbound, command, svc, answer);
    // A refused queue (the machine gone from the configuration) counts as that daemon's
    // failures: the next one is tried, and with none the job is given up.
    tx->get_ref(fn);
    if (svc->queueToOutbound(outbound[0], tx) != 1) {
        tx->tries = tx->retryLimit;
        tx->reInit(0);
    }
    tx->rel_ref(fn);
}
