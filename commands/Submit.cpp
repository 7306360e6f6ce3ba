#include "commands/Submit.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "commands/CmdUtil.h"
#include "config/RemoteCmd.h"
#include "model/ClusterInfo.h"
#include "model/JobCommandFile.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "daemon/JobFiles.h"
#include "daemon/TransAction.h"
#include "wire/ManagerMessages.h"

extern char** environ;

namespace {

SubmitResult fail(const std::string& text) {
    SubmitResult r;
    r.exitCode = 1;
    r.message = "bvsubmit: " + text;
    return r;
}

// Opens a connection and writes one request header.
// A request's connection with its header sent; none, with what failed in `why`, otherwise.
BvStream* openRequest(const std::string& host, int port, Trans number, std::string& why) {
    const std::string daemon = "the scheduler daemon on " + host + " port " + std::to_string(port);
    FileDesc* f = FileDesc::connectTcp(host.c_str(), port, 30);
    if (!f) {
        why = "Cannot connect to " + daemon + ": " + strerror(errno) + ".";
        return nullptr;
    }
    f->setReadTimeout(120);
    BvStream* s = new BvStream(f, true);
    s->encode();
    s->setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, number));
    if (!s->routeHeader()) {
        // Its cause (no credential, the connection closed) is told where it was met.
        why = "Cannot send the request to " + daemon + "; the job was not submitted.";
        delete s;
        return nullptr;
    }
    return s;
}

// The job-number request is made this many times at most while the daemon closes the
// connection before it answers.
constexpr int kJobNumberAttempts = 10;

// The connection was closed (or reset) by the other end; false while it is still open, as after
// a read that timed out.
bool closedByPeer(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// 0.1 s before the second attempt, doubling to at most 2 s, each between half and the whole
// of that, so that the submissions of a burst do not come back all at once.
void pauseBeforeAttempt(int attempt) {
    static std::minstd_rand random((unsigned)std::chrono::steady_clock::now().time_since_epoch().count() ^
                                   (unsigned)getpid());
    int most = std::min(100 << std::min(attempt, 5), 2000);
    int ms = most / 2 + (int)(random() % (unsigned)(most / 2 + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void closeBatch(BvStream* s) {
    s->encode();
    s->setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::EndOfTransmission));
    s->routeHeader();
    s->endofrecord(TRUE);
    delete s;
}

// The port on which the scheduler daemon of this machine hands on the reports of a job for
// another cluster (RemoteReturnData 136, each acknowledged with 1). Only connections from
// that daemon's address are read.
class ReportPort {
public:
    explicit ReportPort(const std::string& address)
        : listener_(std::make_unique<brev::ReportListener>(
              address, std::vector<in_addr>{allowed(address)},
              [this](BvStream& s, const std::atomic<bool>& stop) { read(s, stop); })) {}
    ~ReportPort() {
        // The listener is stopped first (it is declared last, so it would go after the
        // reports otherwise).
        listener_.reset();
        for (ReturnData* d : reports_) d->rel_ref("bvsubmit");
    }
    int port() const { return listener_->port(); }

    // The next report, waited for until `deadline`; null when none came.
    ReturnData* next(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> g(mu_);
        if (!cv_.wait_until(g, deadline, [&] { return !reports_.empty(); })) return nullptr;
        ReturnData* d = reports_.front();
        reports_.pop_front();
        return d;
    }

private:
    static in_addr allowed(const std::string& address) {
        in_addr a{};
        a.s_addr = htonl(INADDR_NONE);
        inet_pton(AF_INET, address.c_str(), &a);
        return a;
    }
    void read(BvStream& s, const std::atomic<bool>& stop) {
        for (;;) {
            s.decode();
            if (stop || !s.routeHeader() || routeNumber(s.routeWord()) != transNumber(Trans::RemoteReturnCmd)) break;
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) {
                disposeElement(e);
                break;
            }
            auto* d = dynamic_cast<ReturnData*>(e);
            if (!d) {
                disposeElement(e);
                break;
            }
            d->get_ref("bvsubmit");
            s.skiprecord();
            s.encode();
            int one = 1;
            bool acked = s.route(one) && s.endofrecord(TRUE);
            {
                std::lock_guard<std::mutex> g(mu_);
                reports_.push_back(d);
                cv_.notify_all();
            }
            if (!acked) break;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ReturnData*> reports_;
    std::unique_ptr<brev::ReportListener> listener_;
};

// The reports of a job for another cluster, printed as they come, one line per message line,
// until a final one: a failure (a report of an error), or the other cluster's acceptance.
SubmitResult awaitReports(ReportPort& port, const RemoteReports& remote, const std::string& jobId) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(remote.waitSeconds);
    for (;;) {
        ReturnData* d = port.next(deadline);
        if (!d) {
            SubmitResult r;
            r.exitCode = 1;
            r.jobId = jobId;
            r.message = "bvsubmit: No final report on job " + jobId + " came within " +
                        std::to_string(remote.waitSeconds) +
                        " seconds; the job may still be on its way to its cluster: check with bvrq.";
            return r;
        }
        std::string text = d->messages.str();
        bool error = d->type == 1 || d->rc < 0;
        bool accepted = !error && text.find("has been submitted to cluster") != std::string::npos;
        int rc = d->rc;
        d->rel_ref("bvsubmit");
        std::stringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && remote.print) remote.print(error, line);
        if (error || accepted) {
            SubmitResult r;
            r.exitCode = accepted ? 0 : 1;
            r.jobId = jobId;
            (void)rc;
            return r;
        }
    }
}

}  // namespace

SubmitResult submitJob(const std::string& jcfPath, const std::string& scheddHost, int port,
                       const std::string& submitHost, const RemoteReports* remote) {
    std::ifstream in(jcfPath);
    if (!in) return fail("Cannot read the job command file \"" + jcfPath + "\": " + strerror(errno) + ".");
    std::stringstream text;
    text << in.rdbuf();
    JobDescription d;
    std::string error;
    if (!parseJobCommandFile(text.str(), jcfPath, d, error)) return fail(error);

    // Everything the job needs must be readable before anything is sent.
    std::vector<std::string> executables;
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    Job* job = buildJob(d, executables, env);
    job->get_ref("bvsubmit");
    struct Release {
        Job* j;
        ~Release() { j->rel_ref("bvsubmit"); }
    } release{job};
    // A job for another cluster: its reports come to a port of this command's.
    std::unique_ptr<ReportPort> reports;
    if (ClusterInfo* ci = job->clusterInfo()) {
        if (!remote || remote->thisCluster.empty())
            return fail("The job names the clusters it may run in (cluster_list), but this cluster has no "
                        "multicluster configuration; it was not submitted.");
        if (remote->thisCluster == d.clusterList[0]) {
            // Its own cluster first: an ordinary job of this cluster.
            job->clusterInfo(nullptr);
        } else {
            // The reports are decoded by their tags; nothing else in this command registers them.
            brev::registerRemoteCmdTypes();
            reports = std::make_unique<ReportPort>(scheddHost);
            if (reports->port() <= 0)
                return fail("Cannot listen for the reports of a job for cluster " + d.clusterList[0] + " on " +
                            scheddHost + ": " + strerror(errno) + "; it was not submitted.");
            ci->submittingCluster = string(remote->thisCluster.c_str());
            ci->reportPort = reports->port();
        }
    }
    for (const std::string& x : executables) {
        struct stat st{};
        if (stat(x.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(x.c_str(), R_OK) != 0)
            return fail("The executable \"" + x + "\" cannot be read: " +
                        (errno ? strerror(errno) : "not a regular file") + ".");
    }

    // A job number from the scheduler daemon. A connection it closes before answering (it
    // takes only so many connections of one machine that have not sent their request yet, and
    // a burst of submissions from a busy machine can pass that) is made again after a pause:
    // nothing of the job has been sent yet, and at most a job number is left unused.
    BvStream* s = nullptr;
    brev::wire::JobIdAnswer given;
    bool ok = false;
    for (int attempt = 0;; ++attempt) {
        std::string why;
        s = openRequest(scheddHost, port, Trans::GetJobid, why);
        if (!s) return fail(why);
        given = brev::wire::JobIdAnswer();
        ok = brev::wire::JobIdRequest().encode(*s) && s->endofrecord(TRUE);
        if (ok) {
            s->decode();
            ok = given.decode(*s);
            s->skiprecord();
        }
        if (ok || attempt + 1 >= kJobNumberAttempts || !closedByPeer(s->get_fd())) break;
        delete s;
        pauseBeforeAttempt(attempt);
    }
    const string& host = given.host;
    int number = given.number;
    if (!ok || number < 0) {
        closeBatch(s);
        if (!ok) return fail("The scheduler daemon on " + scheddHost + " did not give a job number.");
        if (!given.reason.empty())
            return fail("The scheduler daemon on " + scheddHost + " does not accept jobs now: " +
                        std::string(given.reason.c_str()) + ".");
        return fail("The scheduler daemon on " + scheddHost +
                    " does not accept jobs now (it is drained or has no job queue).");
    }

    struct passwd* pw = getpwuid(getuid());
    if (!pw) {
        closeBatch(s);
        return fail("The user running bvsubmit has no entry in the password database.");
    }
    struct group* gr = getgrgid(getgid());
    job->number = number;
    job->submitHost = string(submitHost.c_str());
    job->scheddHost = host;
    job->owner = string(pw->pw_name);
    job->uid = (int)getuid();
    job->gid = (int)getgid();
    job->group = string(gr ? gr->gr_name : "");
    if (reports) {
        job->clusterInfo()->submittingUser = string(pw->pw_name);
        job->clusterInfo()->submittingScheddHost = host;
    }
    job->submitTime = (int)time(nullptr);
    job->kind = Job::JOB_BATCH;
    job->executableCount = (int)executables.size();
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        if (st) st->createId();
    }
    // A relative initial directory is taken from where the job is submitted, as the executable is.
    char cwd[4096];
    completeStepDefaults(job, pw->pw_dir ? pw->pw_dir : "", getcwd(cwd, sizeof cwd) ? cwd : "");
    std::string jobId = std::string(submitHost) + "." + std::to_string(number);

    // The job, record by record, on the connection that gave its number: one connection
    // and one credential per submission.
    s->encode();
    s->setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::JobArrived));
    if (!s->routeHeader()) {
        delete s;
        return fail("The connection to the scheduler daemon on " + scheddHost + " broke before job " +
                    std::string(submitHost) + "." + std::to_string(number) + " was sent; it was not submitted.");
    }
    const std::string refused = "The scheduler daemon on " + scheddHost + " refused job " + jobId;
    // Once the job has left, a broken connection leaves open whether the daemon kept it.
    const std::string unknown = "The connection to the scheduler daemon on " + scheddHost +
                                " broke while job " + jobId +
                                " was being submitted; the outcome is not known; check with bvrq.";
    // The daemon's reason after an answer of 2, in a record of its own.
    auto reasonOf = [&]() {
        brev::wire::JobArrivalReason reason;
        s->skiprecord();
        if (!reason.decode(*s) || reason.text.empty()) return refused + ".";
        return refused + ": " + std::string(reason.text.c_str());
    };
    Element* e = job;
    if (!s->route(e) || !s->endofrecord(TRUE)) {
        delete s;
        return fail(unknown);
    }
    brev::wire::JobArrivalAnswer answer{-1};
    s->decode();
    if (!answer.decode(*s)) {
        delete s;
        return fail(unknown);
    }
    if (answer.code != brev::wire::JobArrivalAnswer::Taken) {
        std::string text = answer.code == brev::wire::JobArrivalAnswer::Refused ? reasonOf() : refused + ".";
        closeBatch(s);
        return fail(text);
    }
    s->encode();
    // A file that cannot be opened now ends the connection short: the daemon keeps no job
    // whose files did not all arrive.
    // Sends one file of the job; a failure says which file (0: it cannot be read here) or
    // that the outcome is not known (the connection broke).
    auto sendJobFile = [&](const std::string& path, const char* what, std::string& failure) {
        int sent = brev::sendJobFile(*s, path);
        if (sent == 1) return true;
        failure = sent == 0 ? std::string("Cannot read the ") + what + " \"" + path + "\": " + strerror(errno) +
                                  "; job " + jobId + " was not submitted."
                            : unknown;
        return false;
    };
    std::string failure;
    for (const std::string& x : executables) {
        if (!sendJobFile(x, "executable", failure)) {
            delete s;
            return fail(failure);
        }
    }
    if (!brev::wire::CommandFileFlag{1}.encode(*s) || !s->endofrecord(TRUE)) {
        delete s;
        return fail(unknown);
    }
    if (!sendJobFile(jcfPath, "job command file", failure)) {
        delete s;
        return fail(failure);
    }
    s->decode();
    s->skiprecord();
    answer.code = -1;
    if (!answer.decode(*s)) {
        delete s;
        return fail(unknown);
    }
    if (answer.code == brev::wire::JobArrivalAnswer::Refused) {
        std::string text = reasonOf();
        closeBatch(s);
        return fail(text);
    }
    closeBatch(s);
    if (answer.code != brev::wire::JobArrivalAnswer::Taken)
        return fail("The scheduler daemon on " + scheddHost + " could not take the files of job " +
                    jobId + "; the job was not submitted.");
    SubmitResult r;
    r.exitCode = 0;
    r.jobId = jobId;
    r.message = "bvsubmit: The job \"" + jobId + "\" has been submitted.";
    if (!reports) return r;
    if (remote->print) remote->print(false, r.message);
    return awaitReports(*reports, *remote, jobId);
}
