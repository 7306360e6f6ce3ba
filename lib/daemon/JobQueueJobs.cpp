// The job operations of JobQueue: jobs and steps in their job-queue encoding (the record
// stream of wire/BvStream.h under the job-queue route word).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"

namespace {
int encodeElement(Element& e, std::string& out) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setRouteWord(BvStream::JobQueueRouteWord);
    Element* p = &e;
    if (!s.route(static_cast<Element* const&>(p)) || !s.endofrecord(TRUE)) return -1;
    out.assign(s.memoryBytes().data(), s.memoryBytes().size());
    return 0;
}

// Decodes one element from bytes; into `e` when it is set.
int decodeElement(const char* bytes, size_t len, Element*& e) {
    datum d{const_cast<char*>(bytes), static_cast<int>(len)};
    BvStream s(&d, XDR_DECODE);
    s.setRouteWord(BvStream::JobQueueRouteWord);
    return Element::route_decode(s, e) ? 0 : -1;
}

std::string stepKey(int cluster, const string& id) {
    return "S:" + std::to_string(cluster) + ":" + id.str();
}

std::string withGen(uint32_t gen, const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((gen >> (8 * i)) & 0xff);
    return out + body;
}

uint32_t genOf(const std::string& v) {
    if (v.size() < 4) return 0;
    uint32_t g = 0;
    for (int i = 0; i < 4; ++i) g |= static_cast<uint32_t>(static_cast<unsigned char>(v[i])) << (8 * i);
    return g;
}
}  // namespace

int JobQueue::encodeJob(Job& job, std::string& out) { return encodeElement(job, out); }
int JobQueue::encodeStep(Step& step, std::string& out) { return encodeElement(step, out); }

// A step as its tag and its fields by specification, without the two parts the job record
// holds: a step's variables and nodes are fixed when its job arrives.
int JobQueue::encodeStepState(Step& step, std::string& out, bool whole) {
    static const BV_Specification fixedIds[] = {BV_STEP_VARS, BV_STEP_NODES};
    std::span<const BV_Specification> fixed = whole ? std::span<const BV_Specification>() : fixedIds;
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setRouteWord(BvStream::JobQueueRouteWord);
    int tag = step.sub_type(), form = 0, end = BV_SPEC_END;
    if (!s.route(tag) || !s.route(form) || !Step::fields().encode(step, s, fixed) || !step.encodeOwnFields(s) ||
        !s.route(end) ||
        !s.endofrecord(TRUE))
        return -1;
    out.assign(s.memoryBytes().data(), s.memoryBytes().size());
    return 0;
}

int JobQueue::store(Job& job, int sync) {
    std::string body;
    if (encodeJob(job, body) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot encode job %s for %s\n", "JobQueue::store", job.id().c_str(),
                 path_.c_str());
        errno = EINVAL;
        return -1;
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        uint32_t gen = nextGeneration_++;
        std::vector<Op> ops{Op{false, "J:" + std::to_string(job.queueKey()), withGen(gen, body)}};
        // The job record holds every step as it is now; older step records are void.
        for (std::string& k : stepKeysOf(job.queueKey())) ops.push_back(Op{true, std::move(k), std::string()});
        if (applyLocked(ops) != 0) return -1;
        // The whole job as it is now: what was kept of its earlier writes is older.
        dropOwedOfJobLocked(job.queueKey());
        generation_[job.queueKey()] = gen;
        seq = written_;
    }
    if (sync && syncOn_ && !waitSynced(seq)) return -1;
    return 0;
}

int JobQueue::update(Job& job) { return store(job, 1); }

int JobQueue::update(Step& step, OnFailure onFailure) { return updateStep(step, false, true, onFailure); }

int JobQueue::updateUnsynced(Step& step, OnFailure onFailure) { return updateStep(step, false, false, onFailure); }

int JobQueue::updateWhole(Step& step) { return updateStep(step, true); }

int JobQueue::updateStep(Step& step, bool whole, bool sync, OnFailure onFailure) {
    Job* job = step.job();
    if (!job) {
        errno = EINVAL;
        return -1;
    }
    std::string body;
    if (encodeStepState(step, body, whole) != 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        auto it = generation_.find(job->queueKey());
        if (it == generation_.end()) {
            errno = ENOENT;  // the job was never stored (or was terminated)
            return -1;
        }
        if (applyLocked({Op{false, stepKey(job->queueKey(), step.id()), withGen(it->second, body)}}, onFailure) != 0)
            return -1;
        seq = written_;
    }
    if (sync && syncOn_ && !waitSynced(seq)) return -1;
    return 0;
}

int JobQueue::store(Step& step) { return update(step); }

int JobQueue::fetch(Step& step) {
    Job* job = step.job();
    if (!job) return -1;
    std::string jobRec, stepRec;
    uint32_t gen = 0;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        auto it = generation_.find(job->queueKey());
        if (it == generation_.end()) return -1;
        gen = it->second;
        if (!fetchLocked("J:" + std::to_string(job->queueKey()), jobRec) || jobRec.size() < 4) return -1;
        if (!fetchLocked(stepKey(job->queueKey(), step.id()), stepRec) || genOf(stepRec) != gen) stepRec.clear();
    }
    // The step as the job record holds it, then what its step record changed.
    Element* made = nullptr;
    if (decodeElement(jobRec.data() + 4, jobRec.size() - 4, made) != 0 || !made) return -1;
    Job* stored = dynamic_cast<Job*>(made);
    int rc = -1;
    Step* s = stored ? stored->findStep(step.id()) : nullptr;
    std::string body;
    if (s && encodeStep(*s, body) == 0) {
        Element* e = &step;
        rc = decodeElement(body.data(), body.size(), e);
    }
    disposeElement(made);
    if (rc == 0 && !stepRec.empty()) {
        Element* e = &step;
        rc = decodeElement(stepRec.data() + 4, stepRec.size() - 4, e);
    }
    return rc;
}

int JobQueue::terminate(Job& job, const std::vector<std::string>& filesWithIt, OnFailure onFailure) {
    return clearJobQueueKey(job.queueKey(), filesWithIt, onFailure);
}

int JobQueue::scan(int (*fn)(Job*)) {
    return scan(std::function<int(Job*)>([fn](Job* j) { return fn(j); }));
}

namespace {
// One job of a scan: its record and its step records as read, then what decoding made.
struct ScanItem {
    std::string key, rec;
    int cluster = 0;  // the job number the records are stored under
    std::vector<std::pair<std::string, std::string>> steps;
    Job* job = nullptr;
    bool undecodable = false;
    std::vector<std::string> badSteps;
};

void decodeItem(ScanItem& it) {
    if (it.rec.size() < 4) return;
    uint32_t gen = genOf(it.rec);
    Element* made = nullptr;
    if (decodeElement(it.rec.data() + 4, it.rec.size() - 4, made) != 0 || !made) {
        it.undecodable = true;
        return;
    }
    Job* job = dynamic_cast<Job*>(made);
    if (!job) {
        disposeElement(made);
        return;
    }
    // The steps are stored under the key of the job's record, which is not the job's own number
    // for a job another daemon's spool handed over.
    std::string prefix = "S:" + std::to_string(it.cluster) + ":";
    for (auto& [skey, srec] : it.steps) {
        if (skey.compare(0, prefix.size(), prefix) != 0 || srec.size() < 4 || genOf(srec) != gen) continue;
        Step* s = job->findStep(string(skey.substr(prefix.size())));
        if (!s) continue;
        Element* e = s;
        if (decodeElement(srec.data() + 4, srec.size() - 4, e) != 0) it.badSteps.push_back(skey);
    }
    it.job = job;
    // The scratch of the records goes now, not with the batch.
    std::string().swap(it.rec);
    std::vector<std::pair<std::string, std::string>>().swap(it.steps);
}
}  // namespace

int JobQueue::scan(const std::function<int(Job*)>& fn) {
    return scanKeyed([&fn](Job* j, int) { return fn(j); });
}

int JobQueue::scanKeyed(const std::function<int(Job*, int)>& fn) {
    // Job records in key order, each with the step records of its job number.
    std::vector<std::string> jobKeys;
    std::map<int, std::vector<std::string>> steps;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        // Every stored job has its generation: the keys need no pass over the database.
        jobKeys.reserve(generation_.size());
        for (auto& [cluster, gen] : generation_) jobKeys.push_back("J:" + std::to_string(cluster));
        for (auto& [cluster, keys] : stepKeys_) steps[cluster].assign(keys.begin(), keys.end());
        mapLocked();
    }
    std::sort(jobKeys.begin(), jobKeys.end());
    int threads = scanThreads_ > 0 ? scanThreads_ : std::min(8, (int)std::max(1u, std::thread::hardware_concurrency()));
    // Batches of records are read and decoded on the threads while the caller takes the jobs
    // of the batch before them, in order; two batches wait in memory at a time.
    const size_t batch = 2048;
    auto produce = [&](size_t from) {
        size_t n = std::min(batch, jobKeys.size() - from);
        std::vector<ScanItem> items(n);
        {
            std::lock_guard<std::mutex> g(dbLock_);
            for (size_t i = 0; i < n; i++) {
                ScanItem& it = items[i];
                it.key = jobKeys[from + i];
                if (!fetchLocked(it.key, it.rec)) continue;
                it.cluster = static_cast<int>(std::strtol(it.key.c_str() + 2, nullptr, 10));
                auto sk = steps.find(it.cluster);
                if (sk == steps.end()) continue;
                for (const std::string& k : sk->second) {
                    std::string v;
                    if (fetchLocked(k, v)) it.steps.emplace_back(k, std::move(v));
                }
            }
        }
        int workers = std::min<int>(threads, static_cast<int>((n + 63) / 64));
        if (workers <= 1) {
            for (ScanItem& it : items) decodeItem(it);
        } else {
            std::atomic<size_t> next{0};
            auto work = [&] {
                for (size_t i; (i = next.fetch_add(1)) < n;) decodeItem(items[i]);
            };
            std::vector<std::thread> pool;
            for (int w = 1; w < workers; w++) pool.emplace_back(work);
            work();
            for (std::thread& t : pool) t.join();
        }
        return items;
    };
    int passed = 0;
    auto handOn = [&](std::vector<ScanItem>& items) {
        for (ScanItem& it : items) {
            if (it.undecodable)
                dprintfx(D_ALWAYS, "%s: the record %s of %s cannot be decoded; it is skipped\n", "JobQueue::scan",
                         it.key.c_str(), path_.c_str());
            for (const std::string& k : it.badSteps)
                dprintfx(D_ALWAYS, "%s: the step record %s of %s cannot be decoded; the job's copy is used\n",
                         "JobQueue::scan", k.c_str(), path_.c_str());
            if (!it.job) continue;
            ++passed;
            fn(it.job, it.cluster);
        }
    };
    if (threads <= 1) {
        for (size_t from = 0; from < jobKeys.size(); from += batch) {
            std::vector<ScanItem> items = produce(from);
            handOn(items);
        }
        std::lock_guard<std::mutex> g(dbLock_);
        unmapLocked();
        return passed;
    }
    std::future<std::vector<ScanItem>> ahead;
    if (!jobKeys.empty()) ahead = std::async(std::launch::async, produce, 0);
    for (size_t from = 0; from < jobKeys.size(); from += batch) {
        std::vector<ScanItem> items = ahead.get();
        if (from + batch < jobKeys.size()) ahead = std::async(std::launch::async, produce, from + batch);
        handOn(items);
    }
    std::lock_guard<std::mutex> g(dbLock_);
    unmapLocked();
    return passed;
}
