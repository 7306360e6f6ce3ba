#include "resmgr/JobMirror.h"

#include <malloc.h>

#include <set>
#include <unordered_set>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/JobStepsReadLock.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"

namespace {

// Object types of the job events.
enum {
    EV_ADD_JOB = brev::wire::RmApiEvent::ADD_JOB,
    EV_DELETE_JOB = brev::wire::RmApiEvent::DELETE_JOB,
    EV_STATE_CHANGE = brev::wire::RmApiEvent::STATE_CHANGE,
    EV_ALL_JOBS = brev::wire::RmApiEvent::ALL_JOBS,
    EV_UPDATE_STEP = brev::wire::RmApiEvent::UPDATE_STEP,
    EV_JOB_ID_CHANGED = brev::wire::RmApiEvent::JOB_ID_CHANGED,
};

const char* eventName(int type) {
    switch (type) {
    case EV_ADD_JOB: return "BVR_JOB_ADD_EVENT";
    case EV_DELETE_JOB: return "BVR_JOB_DELETE_EVENT";
    case EV_STATE_CHANGE: return "BVR_JOB_STEP_STATE_CHANGE_EVENT";
    case EV_ALL_JOBS: return "BVR_ALL_JOBS_EVENT";
    case EV_UPDATE_STEP: return "BVR_UPDATE_STEP_EVENT";
    case EV_JOB_ID_CHANGED: return "BVR_JOB_ID_CHANGE_EVENT";
    default: return "BVR_UNKNOWN_EVENT";
    }
}

bool isRunningLike(const Step* s) { return s->isRunningLike(); }

// The hold bits of a step's flag word: those of Step::heldFlags and the move hold.
constexpr int kHoldBits = 0x2 | 0x8 | 0x10 | 0x8000 | 0x8000000;

std::vector<Step*> stepsOf(Job* job) {
    std::vector<Step*> out;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (Step* s = dynamic_cast<Step*>(js)) out.push_back(s);
    return out;
}

}  // namespace

string cutAtSign(const string& id) {
    int at = id.find('@');
    return at >= 0 ? id.substr(0, at) : id;
}

static int byteCompare(const string& a, const char* key) {
    int c = std::strcmp(a.c_str(), key ? key : "");
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A job's id is its submitting host, a dot and its number: it is written out here for each
// comparison (the job index compares a dozen times per look-up) without making a text.
int job_id_compare(void* job, void* key) {
    const Job* j = static_cast<Job*>(job);
    const string& host = j->submitHost;
    char id[256];
    size_t n = (size_t)host.length();
    if (n > sizeof id - 16) return byteCompare(j->id(), static_cast<const char*>(key));
    std::memcpy(id, host.c_str(), n);
    id[n++] = '.';
    char digits[16];
    size_t d = 0;
    long long v = j->number;
    bool negative = v < 0;
    if (negative) v = -v;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (negative) id[n++] = '-';
    while (d > 0) id[n++] = digits[--d];
    id[n] = '\0';
    int c = std::strcmp(id, key ? static_cast<const char*>(key) : "");
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int step_id_compare(void* step, void* key) {
    return byteCompare(static_cast<Step*>(step)->id(), static_cast<const char*>(key));
}

static char* keyOf(const string& id) { return const_cast<char*>(id.c_str()); }

JobMirror::JobMirror() : jobpath(&job_id_compare), steppath(&step_id_compare) {}

// A step in the index belongs to a job that the index of jobs, or the event replacing or
// deleting it, still holds: its job can be taken while the step index is held.
std::vector<Step*> JobMirror::allSteps(std::vector<Job*>* jobs) {
    std::vector<Step*> out;
    std::unordered_set<Job*> seen;
    if (jobs) seen.insert(jobs->begin(), jobs->end());
    ReadLock g(steppath.lock(), "virtual void QueryJobs::do_command()", "global_steppath");
    SimpleVector<BT_Path::PList> p(0, 5);
    for (void* e = steppath.path().locate_first(p); e; e = steppath.path().locate_next(p)) {
        Step* s = static_cast<Step*>(e);
        s->get_ref(nullptr);
        out.push_back(s);
        Job* j = jobs ? s->job() : nullptr;
        if (j && seen.insert(j).second) {
            j->get_ref("JobMirror: query");
            jobs->push_back(j);
        }
    }
    return out;
}

Step* JobMirror::findStepAndJob(const string& id, Job*& job) {
    job = nullptr;
    ReadLock g(steppath.lock(), "JobMirror::findStepAndJob", "global_steppath");
    Step* s = steppath.do_find(keyOf(id));
    if (s && (job = s->job())) job->get_ref("JobMirror: query");
    return s;
}

// ---------------------------------------------------------------- records

JobEncodeLocks::JobEncodeLocks(Job* job) : steps_(job) {
    if (!job) return;
    // The steps' machine lists stay as they are while the steps are held.
    for (Step* s : stepsOf(job))
        for (const StepMachine& sm : s->machines())
            if (Semaphore* l = sm.machine ? sm.machine->machineLock() : nullptr) machines_.push_back(l);
    std::sort(machines_.begin(), machines_.end());
    machines_.erase(std::unique(machines_.begin(), machines_.end()), machines_.end());
    for (Semaphore* l : machines_) l->pr();
}

JobEncodeLocks::~JobEncodeLocks() {
    for (auto it = machines_.rbegin(); it != machines_.rend(); ++it) (*it)->v();
}

namespace {
constexpr unsigned kQueryAnswerWord = routeWord(BV_RESOURCE_MGR, BV_QUERY_CLIENT, Trans::Query);
}

std::string JobMirror::encodeRecord(Job* job, RouteFilter* filter) {
    std::string out;
    if (!job) return out;
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setRouteWord(kQueryAnswerWord);
    s.setRouteFilter(filter);
    Element* e = job;
    int ok;
    {
        JobEncodeLocks held(job);
        ok = s.route(e);
    }
    if (!ok || !s.endofrecord(TRUE) || d.dsize < 0) return out;
    // The memory stream marks its fragments: a header of four bytes (the last fragment's
    // with the high bit) before each; the record is what they carry.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.dptr);
    size_t len = (size_t)d.dsize, at = 0;
    out.reserve(len);
    while (at + 4 <= len) {
        unsigned h = (unsigned)p[at] << 24 | (unsigned)p[at + 1] << 16 | (unsigned)p[at + 2] << 8 | p[at + 3];
        size_t n = h & 0x7fffffffu;
        at += 4;
        if (at + n > len) return std::string();
        out.append(reinterpret_cast<const char*>(p + at), n);
        at += n;
        if (h & 0x80000000u) break;
    }
    return out;
}

namespace {
// The form of the objects on a new stream, which the records are made on.
struct PlainForm {
    int listMergeMode, listLocateMode, listOwnerMode, peerVersion;
    PlainForm() {
        datum d{nullptr, 0};
        BvStream s(&d, XDR_ENCODE);
        listMergeMode = s.listMergeMode;
        listLocateMode = s.listLocateMode;
        listOwnerMode = s.listOwnerMode;
        peerVersion = s.peerVersion();
    }
};
const PlainForm& plainForm() {
    static const PlainForm plain;
    return plain;
}
}  // namespace

bool JobMirror::recordsFit(const BvStream& s) {
    const PlainForm& plain = plainForm();
    return !s.specificationOnly && s.listMergeMode == plain.listMergeMode && s.listLocateMode == plain.listLocateMode &&
           s.listOwnerMode == plain.listOwnerMode;
}

bool JobMirror::readFits(const BvStream& s) {
    return s.peerVersion() == plainForm().peerVersion && recordsFit(s);
}

int JobMirror::writeRecord(BvStream& s, const std::string& bytes) {
    if (bytes.empty()) return 1;
    return xdr_opaque(s.xdr(), const_cast<char*>(bytes.data()), (u_int)bytes.size()) ? 1 : 0;
}

void JobMirror::recordJob(Job* job) {
    std::string bytes = encodeRecord(job);
    Record r = bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes));
    if (!r) dprintfx(D_ALWAYS, "JobMirror: job %s cannot be encoded for the queries.\n", job->id().c_str());
    std::lock_guard<std::mutex> g(recordsLock_);
    if (r)
        records_[job].record = std::move(r);
    else
        records_.erase(job);
}

void JobMirror::jobChanged(Job* job) {
    std::lock_guard<std::mutex> g(recordsLock_);
    JobRecord& r = records_[job];
    r.record = nullptr;
    ++r.changes;
}

JobMirror::Record JobMirror::recordOf(Job* job) {
    uint64_t changes;
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        auto it = records_.find(job);
        if (it == records_.end()) return nullptr;
        if (it->second.record) return it->second.record;
        changes = it->second.changes;
    }
    std::string bytes = encodeRecord(job);
    if (bytes.empty()) {
        dprintfx(D_ALWAYS, "JobMirror: job %s cannot be encoded for the queries.\n", job->id().c_str());
        return nullptr;
    }
    Record r = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard<std::mutex> g(recordsLock_);
    // Kept unless the job changed again meanwhile: a later change's record is made when it
    // is asked for.
    auto it = records_.find(job);
    if (it != records_.end() && it->second.changes == changes) it->second.record = r;
    return r;
}

void JobMirror::forgetJob(const Job* job) {
    Record old;
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        auto it = records_.find(job);
        if (it == records_.end()) return;
        old = std::move(it->second.record);
        records_.erase(it);
    }
}

// A job's record is kept before its steps enter the step index and dropped after they left
// it: every job the step index reaches has one.
std::vector<JobMirror::Record> JobMirror::allRecords() {
    static const char* label = "JobMirror::allRecords";
    std::vector<Record> out;
    // The jobs changed since their records were made, by their places in `out` (held).
    std::vector<std::pair<size_t, Job*>> changed;
    {
        std::shared_lock<std::shared_mutex> whole(wholeListLock_);
        ReadLock g(steppath.lock(), label, "global_steppath");
        std::lock_guard<std::mutex> r(recordsLock_);
        out.reserve(records_.size());
        const Job* previous = nullptr;
        SimpleVector<BT_Path::PList> p(0, 5);
        for (void* e = steppath.path().locate_first(p); e; e = steppath.path().locate_next(p)) {
            Job* j = static_cast<Step*>(e)->job();
            if (!j || j == previous) continue;
            previous = j;
            auto it = records_.find(j);
            if (it == records_.end()) continue;
            if (!it->second.record) {
                j->get_ref(label);
                changed.emplace_back(out.size(), j);
            }
            out.push_back(it->second.record);
        }
    }
    // Made again once the indexes are let go, each under its job's locks alone.
    for (auto& [at, j] : changed) {
        out[at] = recordOf(j);
        j->rel_ref(label);
    }
    if (!changed.empty()) out.erase(std::remove(out.begin(), out.end(), nullptr), out.end());
    return out;
}

JobMirror& JobMirror::the() {
    static JobMirror* m = new JobMirror();
    return *m;
}

unsigned long JobMirror::takeTicket() {
    std::lock_guard<std::mutex> g(orderLock_);
    return nextTicket_++;
}

void JobMirror::waitTurn(unsigned long ticket) {
    std::unique_lock<std::mutex> g(orderLock_);
    orderCv_.wait(g, [&] { return serving_ == ticket; });
}

void JobMirror::doneTurn() {
    {
        std::lock_guard<std::mutex> g(orderLock_);
        serving_++;
    }
    orderCv_.notify_all();
}

int JobMirror::addJob(Job* job) {
    static const char* fn = "int ResMgrDaemon::addJob(Job*)";
    string key = job->id();
    if (!jobpath.enqueue(job, keyOf(key))) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, key.c_str());
        return -1;
    }
    dprintfx(D_FULLDEBUG, "%s: Job %s added to jobpath\n", fn, key.c_str());
    recordJob(job);
    WriteLock g(steppath.lock(), "steppath.lock");
    for (Step* s : stepsOf(job)) {
        if (steppath.do_enqueue(s, keyOf(s->id())))
            dprintfx(D_FULLDEBUG, "%s: Step %s added to steppath\n", fn, s->id().c_str());
        else
            dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->id().c_str());
    }
    return 0;
}

bool JobMirror::receivedFits(Job* job) {
    if (!job) return false;
    for (Step* s : stepsOf(job))
        if (!s->machines().empty()) return false;
    return true;
}

int JobMirror::replaceJobsOf(const std::vector<Job*>& jobs, std::vector<std::string>* received,
                             const string& sender) {
    static const char* fn = "int ResMgrDaemon::replaceJobsOf()";
    string schedd = jobs.empty() ? sender : jobs[0]->scheddHost;
    if (schedd.empty()) return 0;
    std::unique_lock<std::shared_mutex> whole(wholeListLock_);
    std::vector<Job*> held;
    for (Step* s : allSteps(&held)) s->rel_ref(nullptr);
    // The ids of the list, for the mirrored jobs of the scheduler daemon it leaves out (none
    // to look for in an empty mirror, as after a restart).
    std::unordered_set<std::string> listed;
    if (!held.empty()) {
        listed.reserve(jobs.size());
        for (Job* j : jobs) listed.insert(j->id().str());
    }
    for (Job* j : held) {
        if (j->scheddHost == schedd && !listed.count(j->id().str())) {
            dprintfx(D_ALWAYS, "%s: Job %s is no longer a job of %s; it is removed.\n", fn, j->id().c_str(),
                     schedd.c_str());
            deleteJob(j->id(), true);
        }
        j->rel_ref("JobMirror: query");
    }
    if (received && received->size() != jobs.size()) received = nullptr;
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        records_.reserve(records_.size() + jobs.size());
    }
    for (size_t at = 0; at < jobs.size(); at += kFillBatch)
        replaceBatch(std::vector<Job*>(jobs.begin() + at, jobs.begin() + std::min(jobs.size(), at + kFillBatch)),
                     received ? received->data() + at : nullptr);
    return 0;
}

// A batch of jobs takes the places of the mirrored jobs of the same ids (or is added): the
// records are made before the indexes are locked, and each index is locked once for the
// batch. A mirrored job is never out of the indexes meanwhile, so a listing sees it before
// or after, never missing.
void JobMirror::replaceBatch(const std::vector<Job*>& batch, std::string* received) {
    static const char* fn = "int ResMgrDaemon::updateJob(Job*)";
    // The batch's jobs are in no index yet: nothing else reads or changes them, and a few
    // threads encode them side by side.
    std::vector<Record> made(batch.size());
    // The jobs that came as they are written keep those bytes; the others are encoded.
    std::vector<size_t> encode;
    for (size_t i = 0; i < batch.size(); i++) {
        if (received && !received[i].empty() && receivedFits(batch[i]))
            made[i] = std::make_shared<const std::string>(std::move(received[i]));
        else
            encode.push_back(i);
    }
    auto encodeFrom = [&](size_t first, size_t step) {
        for (size_t k = first; k < encode.size(); k += step) {
            std::string bytes = encodeRecord(batch[encode[k]]);
            if (!bytes.empty()) made[encode[k]] = std::make_shared<const std::string>(std::move(bytes));
        }
    };
    size_t helpers = std::min<size_t>(kFillEncoders, std::max(1u, std::thread::hardware_concurrency())) - 1;
    if (encode.size() < 2 * kFillEncoders) helpers = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; t++) threads.emplace_back(encodeFrom, t + 1, helpers + 1);
    encodeFrom(0, helpers + 1);
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        for (size_t i = 0; i < batch.size(); i++) {
            if (made[i])
                records_[batch[i]].record = std::move(made[i]);
            else
                dprintfx(D_ALWAYS, "JobMirror: job %s cannot be encoded for the queries.\n", batch[i]->id().c_str());
        }
    }
    // What the batch replaced, released once the indexes are let go: the steps before
    // their jobs.
    std::vector<Job*> oldJobs(batch.size(), nullptr);
    std::vector<Step*> oldSteps;
    {
        WriteLock g(jobpath.lock(), "jobpath.lock");
        for (size_t i = 0; i < batch.size(); i++) {
            Job* j = batch[i];
            string key = j->id();
            if (!jobpath.do_put(j, keyOf(key), &oldJobs[i], [](Job*) { return true; }))
                dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, key.c_str());
        }
    }
    {
        WriteLock g(steppath.lock(), "steppath.lock");
        for (size_t i = 0; i < batch.size(); i++) {
            Job* j = batch[i];
            std::vector<Step*> steps = stepsOf(j);
            // The old job's steps the new copy does not have leave the index.
            if (Job* old = oldJobs[i]) {
                std::unordered_set<std::string> ids;
                for (Step* s : steps) ids.insert(s->id().str());
                for (Step* s : stepsOf(old))
                    if (!ids.count(s->id().str())) {
                        Step* m = steppath.do_find(keyOf(s->id()));
                        if (m == s) steppath.do_dequeue(keyOf(s->id()));
                        if (m) m->rel_ref(nullptr);
                    }
            }
            // A step indexed under the same id is replaced only when it is the old copy's or
            // this copy's; one search per step.
            Job* old = oldJobs[i];
            auto ours = [old, j](Step* m) { return m->job() == old || m->job() == j; };
            for (Step* s : steps) {
                Step* replaced = nullptr;
                int rc = steppath.do_put(s, keyOf(s->id()), &replaced, ours);
                if (rc == 2) oldSteps.push_back(replaced);
                else if (rc == 0) dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->id().c_str());
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(recordsLock_);
        for (size_t i = 0; i < batch.size(); i++)
            if (oldJobs[i] && oldJobs[i] != batch[i]) records_.erase(oldJobs[i]);
    }
    for (Step* s : oldSteps)
        if (s) s->rel_ref(nullptr);
    for (Job* j : oldJobs)
        if (j) j->rel_ref(nullptr);
}

int JobMirror::deleteJob(const string& id, bool evenRunning) {
    static const char* fn = "int ResMgrDaemon::deleteJob(String&)";
    Job* job = findJob(id);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
        return -1;
    }
    std::vector<Step*> steps = stepsOf(job);
    {
        WriteLock g(steppath.lock(), "steppath.lock");
        for (Step* s : steps) {
            Step* m = steppath.do_find(keyOf(s->id()));
            if (!m) continue;
            bool running = !evenRunning && isRunningLike(m);
            if (running) {
                dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n", fn, id.c_str(),
                         m->id().c_str(), m->stateName());
                m->rel_ref(nullptr);
                job->rel_ref(nullptr);
                return -2;
            }
            m->rel_ref(nullptr);
        }
        for (Step* s : steps) {
            if (steppath.do_dequeue(keyOf(s->id())))
                dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", fn, s->id().c_str());
        }
    }
    jobpath.dequeue(keyOf(id));
    forgetJob(job);
    job->rel_ref(nullptr);
    dprintfx(D_FULLDEBUG, "%s: Job %s removed from jobpath\n", fn, id.c_str());
    return 0;
}

int JobMirror::updateJob(Job* job) {
    static const char* fn = "int ResMgrDaemon::updateJob(Job*)";
    string key = job->id();
    if (Job* old = findJob(key)) {
        jobpath.dequeue(keyOf(key));
        {
            WriteLock g(steppath.lock(), "steppath.lock");
            for (Step* s : stepsOf(old)) steppath.do_dequeue(keyOf(s->id()));
        }
        forgetJob(old);
        old->rel_ref(nullptr);
    } else {
        dprintfx(D_FULLDEBUG, "%s: Job %s does not exists in jobpath, job will be added\n", fn, key.c_str());
    }
    return addJob(job);
}

// The mirrored step takes the new copy's values that the queries show, its nodes included;
// it stays the member of its job's step list.
int JobMirror::updateStep(Step* step) {
    static const char* fn = "int ResMgrDaemon::updateStep(Step*)";
    Step* old = findStep(step->id());
    if (!old) {
        dprintfx(D_FULLDEBUG, "%s: Step %s not found, step can not be updated\n", fn, step->id().c_str());
        return -1;
    }
    {
        WriteLock g(old->stepLock(), fn);
        old->state(step->state());
        old->name = step->name;
        old->stepType = step->stepType;
        old->flags = step->flags;
        old->dispatchTime = step->dispatchTime;
        old->startTime = step->startTime;
        old->completionTime = step->completionTime;
        old->completionCode = step->completionCode;
        old->rejectReason = step->rejectReason;
        old->clearMachines();
        for (auto& sm : step->machines()) old->addMachine(sm.machine, sm.status);
        // The nodes as the start made them (their machines, tasks and task instances): the
        // new copy's go over to the mirrored step, whose old ones are dropped.
        while (Node* n = old->nodes().delete_first()) n->rel_ref(fn);
        while (Node* n = step->nodes().delete_first()) {
            old->addNode(n);
            n->rel_ref(fn);
        }
    }
    if (Job* j = old->job()) jobChanged(j);
    old->rel_ref(nullptr);
    return 0;
}

int JobMirror::changeStepState(const StepStateChange& c) {
    static const char* fn = "int ResMgrDaemon::changeStepState(bvr_state_change_event_data_t*)";
    string id = cutAtSign(c.stepId);
    Step* s = findStep(id);
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", fn, id.c_str());
        return -1;
    }
    {
        WriteLock g(s->stepLock(), fn);
        if (c.state >= 0 && c.state <= Step::RESUME_PENDING && c.state != (int)s->state()) {
            dprintfx(D_ALWAYS, "BV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
                     s->stateName(), s->stateName(), Step::stateName(c.state));
            s->state((Step::state_code)c.state);
            // The scheduler daemon drops the reason of the last reject once the step runs.
            if (c.state == Step::RUNNING) s->rejectReason = string();
        }
        // Holds and releases travel as state changes: the hold bits of the step's flag word
        // are the sender's, so that a query tells a user hold from a system hold and a
        // released step from a held one.
        s->flags = (s->flags & ~kHoldBits) | (c.flags & kHoldBits);
        s->completionCode = c.exitStatus;
        if (c.completionTime) s->completionTime = c.completionTime;
    }
    if (Job* j = s->job()) jobChanged(j);
    s->rel_ref(nullptr);
    return 0;
}

int JobMirror::changeJobMgr(const string& id, const string& manager) {
    static const char* fn = "int ResMgrDaemon::changeJobMgr(String&, String&)";
    Job* job = findJob(id);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
        return -1;
    }
    {
        // A query encoding the job meanwhile reads it under its steps' read locks.
        std::vector<Step*> steps = stepsOf(job);
        for (Step* s : steps) s->stepLock().p();
        job->scheddHost = manager;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)->stepLock().v();
    }
    jobChanged(job);
    job->rel_ref(nullptr);
    return 0;
}

// ---------------------------------------------------------------- 203

namespace {
// The heap's growth step while job lists are read (by any number of readers at once). A
// reader thread's own heaps (64 MB each) are made readable and writable whole when the step
// is at least their size; with a smaller step the rest of each heap is opened a page or two
// at a time as the list grows into it, an mprotect call each time (a tenth of the read).
constexpr int kListHeapStep = 64 << 20;
class ListHeap {
public:
    ListHeap() = default;
    ListHeap(const ListHeap&) = delete;
    ListHeap& operator=(const ListHeap&) = delete;
    void grow() {
        if (held_) return;
        held_ = true;
        std::lock_guard<std::mutex> g(lock());
        if (readers()++ == 0) mallopt(M_TOP_PAD, kListHeapStep);
    }
    ~ListHeap() {
        if (!held_) return;
        std::lock_guard<std::mutex> g(lock());
        if (--readers() == 0) mallopt(M_TOP_PAD, 128 << 10);
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static int& readers() {
        static int n = 0;
        return n;
    }
    bool held_ = false;
};
}  // namespace

void RmdEventInboundTransaction::do_command() {
    static const char* fn = "virtual void RmdEventInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "Receiving RM API event\n");
    BvStream& s = stream;
    s.decode();
    brev::wire::RmApiEvent event;
    std::vector<std::string> received;
    // Records are kept as read only from a stream whose objects are of the form this daemon
    // writes them in.
    if (JobMirror::readFits(s)) event.jobBytes = &received;
    // A whole job list makes hundreds of megabytes of jobs and records: the heap grows by tens
    // of megabytes at a time while it is read, not by the default 128 KB (each growth holds up
    // the other threads' page faults), until the list is in place.
    ListHeap heap;
    event.beforeJobList = [&heap] { heap.grow(); };
    auto began = std::chrono::steady_clock::now();
    if (!event.decode(s)) {
        if (!event.typeRead)
            dprintfx(D_ALWAYS, "%s: unable to receive event type\n", fn);
        else
            dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
        status = 0;
        return;
    }
    int type = event.objectType;
    std::vector<Job*> jobs;
    for (const brev::wire::Held& h : event.jobs)
        if (Job* j = dynamic_cast<Job*>(h.get())) jobs.push_back(j);
    // A job list's jobs keep the bytes they came in, for their stored records.
    if (jobs.size() != received.size()) received.clear();
    Step* step = dynamic_cast<Step*>(event.step.get());
    // The ticket fixes the event's place before the sender learns that it arrived.
    JobMirror& m = JobMirror::the();
    unsigned long ticket = m.takeTicket();
    s.encode();
    brev::wire::RmReply ack;
    status = ack.encode(s) && s.endofrecord(TRUE);
    m.waitTurn(ticket);
    if (!status) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the ack for the resource manager event data\n", fn);
    } else {
        switch (type) {
        case EV_ADD_JOB:
            if (!jobs.empty()) m.addJob(jobs[0]);
            break;
        case EV_DELETE_JOB: m.deleteJob(cutAtSign(event.jobId)); break;
        case EV_STATE_CHANGE: m.changeStepState(event.change); break;
        case EV_ALL_JOBS: {
            auto read = std::chrono::steady_clock::now();
            // A list without jobs is the sender's own: it holds none.
            m.replaceJobsOf(jobs, received.empty() ? nullptr : &received, peer ? peer->name() : string());
            if (m.jobListCame) m.jobListCame(peer);
            auto since = [](std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
                return std::chrono::duration<double>(b - a).count();
            };
            dprintfx(D_ALWAYS, "%s: the job list of %d jobs was read in %.2f s and put in place in %.2f s.\n", fn,
                     (int)jobs.size(), since(began, read), since(read, std::chrono::steady_clock::now()));
            break;
        }
        case EV_UPDATE_STEP:
            if (step) m.updateStep(step);
            break;
        case EV_JOB_ID_CHANGED:
            // A job this daemon never heard of changed hands (its scheduler daemon's machine
            // was lost with the job's events on their way here): the new daemon's list
            // brings it.
            if (m.changeJobMgr(cutAtSign(event.jobId), event.newJobMgr) < 0 && m.missingJob) m.missingJob(peer);
            break;
        default: break;
        }
        dprintfx(D_FULLDEBUG, "%s: received event %s\n", fn, eventName(type));
    }
    m.doneTurn();
}
