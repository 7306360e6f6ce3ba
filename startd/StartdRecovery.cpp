// Taking steps back after the daemon's own restart: from a surviving starter (it hands the
// step's job back, 88), or from the status file alone when the starter is gone, in which
// case the step's final status is reported to its scheduler daemon.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/KernelPath.h"
#include "core/ProcStat.h"
#include "core/UserCache.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "daemon/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterProcess.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"
#include "startd/steps/StepTransactions.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "wire/ResMgrMessages.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using namespace startd;

namespace {

// 88 to a surviving starter: it answers with the step's job and its process id. The answer
// is kept in a record shared with the daemon, which waits for it only for a while: a starter
// busy sending its own reports to the daemon (which does not listen yet) cannot answer.
struct SendJobResult {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    Job* job = nullptr;
    int starterPid = -1;
    ~SendJobResult() {
        if (job) job->rel_ref("SendJobOutboundTransaction");
    }
};

constexpr int kStarterAnswerSec = 10;

class SendJobOutboundTransaction : public OutboundTransAction {
public:
    explicit SendJobOutboundTransaction(std::shared_ptr<SendJobResult> out)
        : OutboundTransAction(Trans::SendJobStep, BV_SOCK_STREAM), out_(std::move(out)) {
        senderKind = BV_STARTD;
        receiverKind = BV_STARTER;
    }
    ~SendJobOutboundTransaction() override {
        {
            std::lock_guard<std::mutex> g(out_->lock);
            out_->done = true;
        }
        out_->cv.notify_all();
    }
    void do_command() override {
        BvStream& s = *stream;
        status = 0;
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", "SendJobOutboundTransaction:", errno);
            return;
        }
        s.decode();
        Job* j = Job::createNew();
        j->get_ref("SendJobOutboundTransaction");
        brev::wire::SendJobReply reply;
        reply.job = j;
        if (!reply.decode(s)) {
            dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:", errno);
            j->rel_ref("SendJobOutboundTransaction");
            return;
        }
        s.skiprecord();
        std::lock_guard<std::mutex> g(out_->lock);
        out_->job = j;
        out_->starterPid = reply.starterPid;
        status = 1;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

private:
    std::shared_ptr<SendJobResult> out_;
};

enum class TakeBack { TAKEN, NO_ANSWER, FAILED };

}  // namespace

// A collection of the step's tree was under way when the daemon stopped: its children are
// asked for their statuses again, as a verify does.
static void recollectTree(StartdStep* step) {
    std::lock_guard<std::mutex> g(step->childrenStatusLock);
    if (step->reCollectHierStatus()) step->verifyPending = 1;
}

// One starter asked for its step: the answer's record, the queue that carries the question, and
// when the wait for the answer ends.
struct Startd::HandBack {
    int pid = -1;
    std::shared_ptr<SendJobResult> res = std::make_shared<SendJobResult>();
    MachineStreamQueue* q = nullptr;
    std::chrono::steady_clock::time_point until;
    ~HandBack() {
        if (q) q->rel_ref("Startd::HandBack");
    }
};

// A step a starter that no status file named handed back.
struct Startd::StrayStep {
    int starterPid = -1;
    Job* job = nullptr;
    ~StrayStep() {
        if (job) job->rel_ref("SendJobOutboundTransaction");
    }
};

namespace {

std::shared_ptr<Startd::HandBack> askStarter(Startd* d, int pid) {
    auto h = std::make_shared<Startd::HandBack>();
    h->pid = pid;
    auto* tx = new SendJobOutboundTransaction(h->res);  // the queue owns it; its end marks res done
    h->q = new MachineStreamQueue(starterUnixPath(d->params.commDir, pid).c_str());
    h->q->setRetryDelay(100);
    h->q->enQueue(tx, nullptr);
    h->until = std::chrono::steady_clock::now() + std::chrono::seconds(kStarterAnswerSec);
    return h;
}

}  // namespace

void Startd::askStartersForTheirSteps() {
    handBacks_.clear();
    DIR* d = opendir(params.executeDir.c_str());
    if (!d) return;  // the scan reports it
    static const char kPrefix[] = "job_status.";
    std::vector<int> named;  // the starters the files name
    while (struct dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
        std::string id = e->d_name + sizeof kPrefix - 1;
        if (!validStepId(id.c_str())) continue;
        StepStatusFile file(params.executeDir, id);
        if (file.restore() != 0) continue;
        int pid = (int)file.number(StepStatusFile::STARTER_PID, 0);
        if (pid > 0) named.push_back(pid);
        if (pid <= 0 || kill(pid, 0) != 0) continue;
        if (Status::isTerminated((int)file.number(StepStatusFile::STATE, Status::STATE_PENDING))) continue;
        handBacks_[id] = askStarter(this, pid);
    }
    closedir(d);
    askStrayStarters(named);
}

void Startd::endHandBacks() {
    handBacks_.clear();
    strayAsked_.clear();
    for (auto& [id, stray] : strays_)
        dprintfx(D_ALWAYS, "Step %s of starter %d was not taken back.\n", id.c_str(), stray->starterPid);
    strays_.clear();
}

namespace {

// What a starter answered to the question for its step: nothing within the wait, or its job
// (null when it had none to give) and its process id.
struct Answer {
    bool answered = false;
    Job* job = nullptr;  // one reference, the caller's
    int starterPid = -1;
};

Answer awaitAnswer(std::shared_ptr<Startd::HandBack> h) {
    std::shared_ptr<SendJobResult> res = h->res;
    // The queue's thread runs the transaction under the thread control: give it up meanwhile.
    bool had = Thread::haveControl();
    if (had) Thread::loseControl();
    bool answered;
    Job* job = nullptr;
    int answeredPid = -1;
    {
        std::unique_lock<std::mutex> g(res->lock);
        answered = res->cv.wait_until(g, h->until, [&] { return res->done; });
        if (answered) {
            job = res->job;
            res->job = nullptr;
            answeredPid = res->starterPid;
        }
    }
    if (had) Thread::gainControl();
    return Answer{answered, job, answeredPid};
}

// The step of a job a starter handed back enters the table. With `rewrite` the status file
// did not give the step back (emptied, cut short, removed): the records it lacks are written
// again from the job, so that a later restart finds them.
TakeBack takeBackJob(Startd* d, const std::string& id, int pid, Job* job, int answeredPid, bool rewrite) {
    if (!job) return TakeBack::FAILED;
    StartdStep* step = dynamic_cast<StartdStep*>(job->firstStep());
    if (step) step->bindServices(d->services);
    if (!step || step->stepId() != id || !step->initialize()) {
        job->rel_ref("SendJobOutboundTransaction");
        return TakeBack::FAILED;
    }
    if (step->restoreFromFile() != 0) rewrite = true;
    step->starterPid = answeredPid > 0 ? answeredPid : pid;
    step->stepFlags |= SF_STARTER_RUNNING | SF_STARTER_HAS_JOB;
    step->localState = LS_RUNNING;
    if (rewrite) {
        Status* st = step->machineStatus();
        int rc = step->saveToFile();
        if (rc == 0) rc = step->statusFile->save(StepStatusFile::STARTER_PID, (long long)step->starterPid);
        if (rc == 0 && st) rc = step->statusFile->save(StepStatusFile::STATE, (long long)st->state());
        if (rc == 0)
            dprintfx(D_ALWAYS, "The status file of step %s is written again from what its starter %d handed back.\n",
                     id.c_str(), step->starterPid);
        else
            dprintfx(D_ALWAYS, "The status file of step %s cannot be written again, errno = %d.\n", id.c_str(), errno);
    }
    if (d->table.addEntry(step) == 1) {
        d->table.incrShutdownActiveCount();
        // Its limits are watched again; the wall clock counts from the take-over.
        step->setupWallClock();
        dprintfx(D_ALWAYS, "Step %s taken back from its starter %d.\n", id.c_str(), step->starterPid);
        step->restoreLocalNetworkTables();
        // The step's status goes to its scheduler daemon, as after a starter's answer to a
        // ping: one that removed the step while this daemon was down says it does not know
        // the step, and the step is removed here. A step of a tree has its children asked
        // again first, and its own status joins their collection.
        recollectTree(step);
        std::lock_guard<std::mutex> g(step->statusLock);
        step->processStatus();
    }
    job->rel_ref("SendJobOutboundTransaction");
    return TakeBack::TAKEN;
}

}  // namespace

static TakeBack fetchFromStarter(Startd* d, const std::string& id, int pid,
                                 std::map<std::string, std::shared_ptr<Startd::HandBack>>& asked) {
    std::shared_ptr<Startd::HandBack> h;
    auto it = asked.find(id);
    if (it != asked.end() && it->second->pid == pid) h = it->second;
    else h = askStarter(d, pid);
    if (it != asked.end()) asked.erase(it);
    Answer a = awaitAnswer(std::move(h));
    if (!a.answered) {
        dprintfx(D_ALWAYS, "Starter %d of step %s did not hand the step back within %d seconds.\n", pid, id.c_str(),
                 kStarterAnswerSec);
        return TakeBack::NO_ANSWER;
    }
    return takeBackJob(d, id, pid, a.job, a.starterPid, false);
}

namespace {

// The starter that has a socket in the communication directory: the socket is one this
// daemon's user made (a starter makes it before it gives up that identity), and the process
// of that id runs the configured starter program. (The directory may be one every user
// writes in; a socket a user made must not pass for a starter.)
bool isStarterOf(const std::string& commDir, const std::string& starterPath, int pid) {
    struct stat sock, exe, prog;
    return lstat(starterUnixPath(commDir, pid).c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode) &&
           sock.st_uid == geteuid() && stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0 &&
           stat(starterPath.c_str(), &prog) == 0 && exe.st_dev == prog.st_dev && exe.st_ino == prog.st_ino;
}

// Whether the execute directory holds a directory (a step's) beside which no status file is.
bool stepDirectoryWithoutFile(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "terminated" || !validStepId(name.c_str())) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (lstat(statusFileName(dir, name).c_str(), &st) != 0) found = true;
    }
    closedir(d);
    return found;
}

}  // namespace

// The starters that outlived the previous daemon and that no status file named: each is asked
// for its step (an idle one has none), all at once, and their answers are kept by step.
void Startd::askStrayStarters(const std::vector<int>& namedByFiles) {
    strays_.clear();
    strayAsked_.clear();
    const std::set<int> named(namedByFiles.begin(), namedByFiles.end());
    std::vector<std::shared_ptr<HandBack>> asked;
    DIR* d = opendir(params.commDir.c_str());
    if (!d) return;
    static const char kSuffix[] = "_startd_sun";
    const size_t k = sizeof kSuffix - 1;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= k + 1 || name[0] != '.' || name.compare(name.size() - k, k, kSuffix) != 0) continue;
        const std::string digits = name.substr(1, name.size() - k - 1);
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::atoi(digits.c_str());
        if (pid <= 1 || named.count(pid) || kill(pid, 0) != 0) continue;
        if (!isStarterOf(params.commDir, params.starterPath, pid)) continue;
        asked.push_back(askStarter(this, pid));
    }
    closedir(d);
    strayAsked_ = std::move(asked);
    // A step whose status file is gone altogether is taken back before the scan, which would
    // otherwise remove the step's directory as one that no status file claims.
    if (!strayAsked_.empty() && stepDirectoryWithoutFile(params.executeDir)) takeBackStraysWithoutFile();
}

void Startd::collectStrays() {
    std::vector<std::shared_ptr<HandBack>> asked;
    asked.swap(strayAsked_);
    for (auto& h : asked) {
        Answer a = awaitAnswer(h);
        if (!a.answered) {
            dprintfx(D_ALWAYS, "Starter %d, which no status file names, did not say which step it runs within %d seconds.\n",
                     h->pid, kStarterAnswerSec);
            continue;
        }
        if (!a.job) continue;  // an idle starter
        auto stray = std::make_shared<StrayStep>();
        stray->starterPid = a.starterPid > 0 ? a.starterPid : h->pid;
        stray->job = a.job;
        auto* s = dynamic_cast<StartdStep*>(a.job->firstStep());
        const std::string id = s ? s->stepId() : std::string();
        if (!validStepId(id.c_str())) continue;
        dprintfx(D_ALWAYS, "Starter %d, which no status file names, runs step %s.\n", stray->starterPid, id.c_str());
        strays_[id] = stray;
    }
}

void Startd::takeBackStraysWithoutFile() {
    collectStrays();
    for (auto it = strays_.begin(); it != strays_.end();) {
        struct stat st;
        // A step with a file in the execute directory is the scan's; one whose files are in
        // the terminated directory ended, and its starter is about to.
        if (lstat(statusFileName(params.executeDir, it->first).c_str(), &st) == 0 ||
            lstat(statusFileName(params.executeDir + "/terminated", it->first).c_str(), &st) == 0) {
            ++it;
            continue;
        }
        dprintfx(D_ALWAYS, "Step %s has no status file; it is taken back from its starter %d.\n", it->first.c_str(),
                 it->second->starterPid);
        Job* job = it->second->job;
        it->second->job = nullptr;
        takeBackJob(this, it->first, it->second->starterPid, job, it->second->starterPid, true);
        it = strays_.erase(it);
    }
}

namespace {

// Ends what the step's starter left running when the starter died with this daemon: the
// processes of the starter's session (the starter leads one, and the step's tasks stay in it)
// that belong to the step's owner and carry the step's id in their environment. A step whose
// starter is gone is reported to be started again or ended; its tasks must not run on beside
// that. Only a starter that is itself gone has its session searched (its process id may have
// been taken by an unrelated process otherwise). A file that lost its records may name neither
// the starter nor the owner: then the processes searched are those carrying the step's id in
// any session whose leader is gone, of any user but root (or of the owner, when known), and
// started by a starter of this daemon's communication directory: another execution daemon on
// the machine (of another cluster, or a test's) may run a step of the same id, whose
// starter may be gone as well.
bool sessionLeaderGone(pid_t leaderPid) {
    brev::ProcStat leader;
    // Gone, or ended and not yet reaped by whoever took it over from this daemon.
    return kill(leaderPid, 0) != 0 ||
           (brev::readProcStat("/proc/" + std::to_string(leaderPid) + "/stat", leader) && leader.state == 'Z');
}

void endLeftovers(const std::string& id, int starterPid, int ownerUid) {
    const bool known = starterPid > 1;
    if (known && !sessionLeaderGone(starterPid)) return;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    const std::string mark = "BREV_STEP_ID=" + id;
    // What a starter writes into its tasks' environment: the configured directory.
    const std::string comm =
        "BREV_COMM_DIR=" + std::string(BvConfig::this_cluster ? BvConfig::this_cluster->commDir().c_str() : "");
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 1 || !end || *end) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        brev::ProcStat st;
        if (!brev::readProcStat(dir + "/stat", st)) continue;
        if (known ? st.session != starterPid : (st.session <= 1 || st.session == pid || !sessionLeaderGone(st.session)))
            continue;
        struct stat owner;
        if (stat(dir.c_str(), &owner) != 0 || (ownerUid >= 0 ? (int)owner.st_uid != ownerUid : owner.st_uid == 0))
            continue;
        std::ifstream env(dir + "/environ", std::ios::binary);
        bool named = false, here = known;
        for (std::string var; !(named && here) && std::getline(env, var, '\0');) {
            if (var == mark) named = true;
            else if (var == comm) here = true;
        }
        if (!named || !here) continue;
        if (known)
            dprintfx(D_ALWAYS, "Step %s: process %ld, left running by its starter %d, which is gone, is killed.\n",
                     id.c_str(), pid, starterPid);
        else
            dprintfx(D_ALWAYS, "Step %s: process %ld, left running by the step's starter (session %d), which is gone, is killed.\n",
                     id.c_str(), pid, st.session);
        kill((pid_t)pid, SIGKILL);
    }
    closedir(proc);
}

// Whether the file at `path` was last written before the machine's last start: then a power
// loss may have taken the records the kernel had not yet written to the disk. A file written
// since holds every record its writers wrote. (When the start time cannot be read, as in a
// fixture tree of the kernel's files without it, the file is taken as one written since.)
bool writtenBeforeBoot(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    std::ifstream in(brev::kernelPath("/proc/stat").c_str());
    for (std::string key; in >> key;) {
        if (key == "btime") {
            long long boot = 0;
            if (!(in >> boot)) break;
            return (long long)st.st_mtime < boot;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return false;
}

}  // namespace

void Startd::recoverStep(const std::string& id, bool terminated) {
    if (terminated) {
        reconstruct_terminated_step(id, 0, nullptr);
        return;
    }
    if (StartdStep* listed = table.getEntry(id)) {
        // Taken back already, from a starter that had the step.
        StarterTable::release(listed, "Startd::recoverStep");
        return;
    }
    auto file = std::make_unique<StepStatusFile>(params.executeDir, id);
    if (file->restore() != 0) return;
    int pid = (int)file->number(StepStatusFile::STARTER_PID, 0);
    TakeBack took = TakeBack::FAILED;
    if (!(pid > 0 && kill(pid, 0) == 0)) {
        collectStrays();
        auto stray = strays_.find(id);
        if (stray != strays_.end()) {
            // The file does not name the starter that runs the step (it lost its records):
            // the step is taken from that starter.
            dprintfx(D_ALWAYS, "The status file of step %s does not name its running starter %d; the step is taken back from it.\n",
                     id.c_str(), stray->second->starterPid);
            Job* job = stray->second->job;
            stray->second->job = nullptr;
            const int spid = stray->second->starterPid;
            strays_.erase(stray);
            if (takeBackJob(this, id, spid, job, spid, true) == TakeBack::TAKEN) return;
        }
    }
    if (pid > 0 && kill(pid, 0) == 0) {
        // The starter of a step that ended while this daemon was down is handing in that end,
        // which waits for this daemon's listener, and does not hand the step back meanwhile:
        // such a step is rebuilt from its file and its starter pinged at once, as one that
        // did not answer, instead of after the wait for an answer that does not come.
        if (Status::isTerminated((int)file->number(StepStatusFile::STATE, Status::STATE_PENDING)))
            took = TakeBack::NO_ANSWER;
        else
            took = fetchFromStarter(this, id, pid, handBacks_);
    }
    if (took == TakeBack::TAKEN) return;
    // A file that lacks the records of the start may have lost them to a power loss, when it
    // was written before the machine's last start; otherwise it holds all there was.
    const bool mayHaveLost = writtenBeforeBoot(file->fileName());
    // A start cut short before its dispatch time was recorded (the daemon ended between
    // making the file and filling it, on a machine that has not gone down since): the start
    // was never acknowledged, no starter that still runs has the step, no report can name the
    // dispatch it belongs to, and one without would count for any later dispatch of the step.
    // The files go, so that the next start order for the step is taken.
    if (took == TakeBack::FAILED && !mayHaveLost && !file->has(StepStatusFile::DISPATCH_TIME)) {
        dprintfx(D_ALWAYS,
                 "Step %s was not yet recorded when the daemon stopped (its status file, %s, holds no dispatch time, and no "
                 "running starter has the step); its files are removed.\n",
                 id.c_str(), statusFileName(params.executeDir, id).c_str());
        unlink(statusFileName(params.executeDir, id).c_str());
        unlink(usageFileName(params.executeDir, id).c_str());
        return;
    }

    // The starter is alive but did not hand the step back: the step is listed from its file
    // and its status waits for the starter's answer to a ping. Otherwise the starter is gone
    // (or the step had ended): the step is listed as its file left it and reported as a step
    // that could not be taken back.
    bool starterAlive = took == TakeBack::NO_ANSWER;
    Job* job = Job::createNew();
    job->get_ref("Startd::recoverStep");
    job->scheddHost = string(file->text(StepStatusFile::SCHEDD_HOST).c_str());
    // A file emptied or cut short no longer names the scheduler daemon: the step's id, which
    // the file's name carries, does.
    if (job->scheddHost.empty()) job->scheddHost = file->core()->scheddHost();
    StartdStep* step = new StartdStep(&services);
    job->addStep(step);
    step->id(string(id.c_str()));
    const bool dispatched = file->has(StepStatusFile::DISPATCH_TIME);
    step->dispatchTime = (int)file->number(StepStatusFile::DISPATCH_TIME, 0);
    BvMachine* here = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    Status* st = step->addMachine(here, new Status());
    st->state((Status::state_code)file->number(StepStatusFile::STATE, Status::STATE_PENDING));
    step->statusFile = std::move(file);
    // The records of the full save and the starter's process id are in every file of a step
    // whose starter was started; a file without them that a power loss may have cut short
    // does not tell all there was of the step's state (the step may have run for hours). On
    // a machine that has not gone down since the file was written, it tells all there was.
    const bool restored = step->restoreFromFile() == 0;
    step->recordsLost = mayHaveLost && (!restored || !dispatched);
    if (starterAlive) {
        step->starterPid = pid;
        step->stepFlags |= SF_STARTER_RUNNING;
        step->localState = LS_RUNNING;
        if (table.addEntry(step) == 1) {
            dprintfx(D_ALWAYS, "Step %s rebuilt from its status file with status %s; asking its starter %d.\n",
                     id.c_str(), st->stateName(), pid);
            if (!st->isTerminated()) step->restoreLocalNetworkTables();
            // An answering starter counts the step for the shutdown wait and reports its
            // status; a silent one gets a recovery starter.
            deferStatus(step);
        }
        job->rel_ref("Startd::recoverStep");
        return;
    }
    endLeftovers(id, pid, step->ownerUid);
    step->starterPid = 0;
    if (step->recordsLost)
        // Reported all the same: the scheduler daemon may hold the step as started here, and
        // nothing else would ever end it there. A report without a dispatch time counts for
        // the dispatch the scheduler daemon holds for this machine.
        dprintfx(D_ALWAYS,
                 "The status file of step %s, written before the machine's last start, lost its records (%s) and no running "
                 "starter has the step; it is reported to %s as vacated, as a step that may have run.\n",
                 id.c_str(), dispatched ? "its starter's process id or the records of its start" : "its dispatch time",
                 job->scheddHost.c_str());
    else
        dprintfx(D_ALWAYS, "Step %s rebuilt from its status file with status %s; its starter is gone, reporting it to %s.\n",
                 id.c_str(), st->stateName(), job->scheddHost.c_str());
    // Its files leave the terminated directory once the scheduler daemon has the report, so
    // that a later start neither reports the step again nor loses a report it could not send.
    step->removeFilesWhenReported = true;
    table.reportedAtStart(id);
    table.insertReconStep(step);
    job->rel_ref("Startd::recoverStep");
}

void Startd::deferStatus(StartdStep* step) {
    step->job()->get_ref("Startd::deferStatus");
    {
        std::lock_guard<std::mutex> g(deferredLock_);
        if (!listensForStarters_) {
            deferred_.push_back(step);
            return;
        }
    }
    startDeferredStatus(step);
}

void Startd::startDeferredStatus(StartdStep* step) {
    auto ping = [step] {
        step->queueDeferredStatus();
        step->job()->rel_ref("Startd::deferStatus");
    };
    try {
        std::thread(ping).detach();
    } catch (const std::system_error& e) {
        dprintfx(D_ALWAYS, "Cannot start a thread to ask the starter of step %s, rc = %d; asking it here.\n",
                 step->stepId().c_str(), e.code().value());
        ping();
    }
}

// ---------------------------------------------------------------------------------------------
// Steps of which only the run directory is left: their status files were removed while the
// daemon was down, and no starter that still runs has them. The directory's name is the
// step's id and its owner the identity it was made with; but the execute directory may be
// one every user writes in, so the directory alone proves nothing: the step's scheduler
// daemon (the id's first part) is asked for the step, and the step is reported only when
// that daemon holds it as started on this machine and its owner is the directory's.

namespace {

// A query to a scheduler daemon by step id: the job of one step, as that daemon holds it.
struct StepQueryResult {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    Job* job = nullptr;  // one reference, held until the result goes
    ~StepQueryResult() {
        if (job) job->rel_ref("StepQueryOutboundTransaction");
    }
};

class StepQueryOutboundTransaction : public OutboundTransAction {
public:
    StepQueryOutboundTransaction(const std::string& id, std::shared_ptr<StepQueryResult> out)
        : OutboundTransAction(Trans::Query, BV_SOCK_STREAM), id_(id), out_(std::move(out)) {
        senderKind = BV_STARTD;
        receiverKind = BV_SCHEDD;
    }
    ~StepQueryOutboundTransaction() override {
        {
            std::lock_guard<std::mutex> g(out_->lock);
            out_->done = true;
        }
        out_->cv.notify_all();
    }
    void do_command() override {
        static const char* label = "StepQueryOutboundTransaction";
        BvStream& s = *stream;
        status = 0;
        auto* parms = new QueryParms(0);
        parms->get_ref(label);
        parms->flags = QueryParms::QUERY_STEPID;
        parms->stepIds().insert(string(id_.c_str()));
        parms->uid = (int)geteuid();
        brev::UserEntry self;
        if (brev::accountByUid(geteuid(), self)) parms->user = string(self.name.c_str());
        bool sent;
        {
            brev::wire::QueryRequest request{brev::wire::Held(parms)};
            s.encode();
            sent = request.encode(s) && s.endofrecord(TRUE);
        }
        parms->rel_ref(label);
        if (!sent) {
            dprintfx(D_ALWAYS, "%s Could not ask the scheduler daemon for step %s, errno = %d.\n", label, id_.c_str(), errno);
            return;
        }
        s.decode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_QUERY_CLIENT, Trans::Query));
        brev::wire::QueryAnswer answer(BV_TYPE_JOB);
        if (!answer.decode(s)) {
            dprintfx(D_ALWAYS, "%s Could not read the scheduler daemon's answer for step %s, errno = %d.\n", label,
                     id_.c_str(), errno);
            return;
        }
        s.skiprecord();
        std::lock_guard<std::mutex> g(out_->lock);
        out_->answered = true;
        for (const brev::wire::Held& r : answer.records) {
            Job* j = dynamic_cast<Job*>(r.get());
            if (!j || out_->job) continue;
            j->get_ref(label);
            out_->job = j;
        }
        status = 1;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

private:
    std::string id_;
    std::shared_ptr<StepQueryResult> out_;
};

// The step of `id` in a job a scheduler daemon answered, or null.
Step* stepOfJob(Job* job, const std::string& id) {
    if (!job) return nullptr;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (Step* s = dynamic_cast<Step*>(js); s && std::string(s->id().c_str()) == id) return s;
    return nullptr;
}

// The local user id of a job's owner: that of the owner's name here, else the job's.
long ownerUidOf(Job* job) {
    brev::UserEntry owner;
    if (!job->owner.empty() && brev::accountByName(job->owner.c_str(), owner)) return (long)owner.uid;
    return job->uid;
}

// Whether a machine's status says that the machine took the start order and started the
// step: not Pending (an order that may still be on its way), not ended.
bool startedThere(const Status* st) {
    if (!st || st->isTerminated()) return false;
    const int s = st->state();
    return s != Status::STATE_IDLE && s != Status::STATE_PENDING && s != Status::STATE_NONE;
}

}  // namespace

std::vector<Startd::StepWithoutFile> Startd::stepDirectoriesWithoutFiles() {
    std::vector<StepWithoutFile> found;
    const std::string& dir = params.executeDir;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "terminated" || !validStepId(name.c_str())) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct stat file;
        if (lstat(statusFileName(dir, name).c_str(), &file) == 0 ||
            lstat(statusFileName(dir + "/terminated", name).c_str(), &file) == 0)
            continue;
        if (StartdStep* listed = table.getEntry(name)) {
            StarterTable::release(listed, "Startd::stepDirectoriesWithoutFiles");
            continue;
        }
        // A directory of root's (or of this daemon's user) is no step's run directory.
        if (st.st_uid == 0 || st.st_uid == geteuid()) continue;
        found.push_back(StepWithoutFile{name, (unsigned)st.st_uid});
    }
    closedir(d);
    return found;
}

void Startd::reportStepsWithoutFiles(const std::vector<StepWithoutFile>& steps) {
    struct Asked {
        const StepWithoutFile* step;
        std::string schedd;
        std::shared_ptr<StepQueryResult> res;
    };
    std::vector<Asked> asked;
    for (const StepWithoutFile& s : steps) {
        StepStatusFile names(params.executeDir, s.id);
        std::string host = names.core()->scheddHost().c_str();
        BvCluster* c = BvConfig::this_cluster;
        const BvMachineStanza* stanza = c && !host.empty() ? c->machine(string(host.c_str())) : nullptr;
        BvMachine* m = stanza ? dynamic_cast<BvMachine*>(Machine::get_machine(string(host.c_str()))) : nullptr;
        if (!m) {
            dprintfx(D_ALWAYS,
                     "The directory of step %s has no status file beside it, but %s is no machine of this cluster; the step "
                     "is not reported.\n",
                     s.id.c_str(), host.c_str());
            continue;
        }
        Asked a{&s, host, std::make_shared<StepQueryResult>()};
        auto* tx = new StepQueryOutboundTransaction(s.id, a.res);  // the queue owns it; its end marks res done
        const int port = c->streamPort(brev::DaemonKind::Schedd, stanza);
        queueTransaction(m, "schedd query", port, tx, BV_SOCK_STREAM);
        asked.push_back(std::move(a));
    }
    if (asked.empty()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStarterAnswerSec);
    bool had = Thread::haveControl();
    if (had) Thread::loseControl();
    for (Asked& a : asked) {
        std::unique_lock<std::mutex> g(a.res->lock);
        a.res->cv.wait_until(g, until, [&] { return a.res->done; });
    }
    if (had) Thread::gainControl();
    BvMachine* here = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    for (Asked& a : asked) {
        const std::string& id = a.step->id;
        std::lock_guard<std::mutex> g(a.res->lock);
        if (!a.res->answered) {
            // That daemon asks for the step itself when it starts again, and is told that this
            // machine has none; what the dead starter left running must not run on beside a
            // new start then. (Only processes of the directory's owner are searched.)
            dprintfx(D_ALWAYS,
                     "Step %s has no status file and no running starter; its scheduler daemon on %s did not say whether it "
                     "holds the step within %d seconds; the step is not reported.\n",
                     id.c_str(), a.schedd.c_str(), kStarterAnswerSec);
            endLeftovers(id, 0, (int)a.step->owner);
            continue;
        }
        Step* held = stepOfJob(a.res->job, id);
        Status* there = held ? held->findStatus(BvConfig::localHostName()) : nullptr;
        if (!there && held) there = held->findStatus(string(params.hostName.c_str()));
        if (!startedThere(there)) {
            dprintfx(D_ALWAYS,
                     "Step %s has no status file and no running starter; its scheduler daemon on %s does not hold it as "
                     "started on this machine; its directory is removed.\n",
                     id.c_str(), a.schedd.c_str());
            continue;
        }
        const long owner = ownerUidOf(a.res->job);
        if (owner != (long)a.step->owner) {
            dprintfx(D_ALWAYS,
                     "Step %s has no status file and no running starter, but its directory belongs to user id %d, not to "
                     "the step's owner (user id %ld); the step is not reported.\n",
                     id.c_str(), (int)a.step->owner, owner);
            continue;
        }
        // Listed and reported as a step whose records were lost: it may have run, and goes
        // back to its scheduler daemon as vacated, for the dispatch that daemon holds.
        endLeftovers(id, 0, (int)owner);
        Job* job = Job::createNew();
        job->get_ref("Startd::reportStepsWithoutFiles");
        job->scheddHost = string(a.schedd.c_str());
        job->uid = (int)owner;
        StartdStep* step = new StartdStep(&services);
        job->addStep(step);
        step->id(string(id.c_str()));
        step->dispatchTime = held->dispatchTime;
        step->ownerUid = (int)owner;
        Status* st = step->addMachine(here, new Status());
        st->state((Status::state_code)there->state());
        // The daemon's own file of the step again, so that a stop before the report reaches
        // the scheduler daemon does not lose it once more; it goes once the report is taken.
        step->statusFile = std::make_unique<StepStatusFile>(params.executeDir, id);
        if (step->statusFile->save(StepStatusFile::SCHEDD_HOST, a.schedd) != 0 ||
            step->statusFile->save(StepStatusFile::DISPATCH_TIME, (long long)step->dispatchTime) != 0 ||
            step->statusFile->save(StepStatusFile::STATE, (long long)st->state()) != 0)
            dprintfx(D_ALWAYS, "The status file of step %s cannot be written again, errno = %d.\n", id.c_str(), errno);
        step->recordsLost = true;
        step->starterPid = 0;
        dprintfx(D_ALWAYS,
                 "Step %s has no status file and no running starter; %s holds it as started here (status %s); it is "
                 "reported to %s as vacated, as a step that may have run.\n",
                 id.c_str(), a.schedd.c_str(), there->stateName(), a.schedd.c_str());
        step->removeFilesWhenReported = true;
        table.insertReconStep(step);
        job->rel_ref("Startd::reportStepsWithoutFiles");
    }
}
