// The job operations of JobQueue: jobs and steps in their job-queue encoding (the record
// stream of wire/BvStream.h under the job-queue route word).
#include <cerrno>
#include <cstring>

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
        std::vector<Op> ops{Op{false, "J:" + std::to_string(job.number), withGen(gen, body)}};
        // The job record holds every step as it is now; older step records are void.
        for (std::string& k : stepKeysOf(job.number)) ops.push_back(Op{true, std::move(k), std::string()});
        if (applyLocked(ops) != 0) return -1;
        generation_[job.number] = gen;
        seq = written_;
    }
    if (sync && syncOn_ && !waitSynced(seq)) return -1;
    return 0;
}

int JobQueue::update(Job& job) { return store(job, 1); }

int JobQueue::update(Step& step) {
    Job* job = step.job();
    if (!job) {
        errno = EINVAL;
        return -1;
    }
    std::string body;
    if (encodeStep(step, body) != 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        auto it = generation_.find(job->number);
        if (it == generation_.end()) {
            errno = ENOENT;  // the job was never stored (or was terminated)
            return -1;
        }
        if (applyLocked({Op{false, stepKey(job->number, step.id()), withGen(it->second, body)}}) != 0)
            return -1;
        seq = written_;
    }
    if (syncOn_ && !waitSynced(seq)) return -1;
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
        auto it = generation_.find(job->number);
        if (it == generation_.end()) return -1;
        gen = it->second;
    }
    if (fetchRecord(stepKey(job->number, step.id()), stepRec) == 0 && genOf(stepRec) == gen) {
        Element* e = &step;
        return decodeElement(stepRec.data() + 4, stepRec.size() - 4, e);
    }
    if (fetchRecord("J:" + std::to_string(job->number), jobRec) != 0) return -1;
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
    return rc;
}

int JobQueue::terminate(Job& job) { return clearJobQueueKey(job.number); }

int JobQueue::scan(int (*fn)(Job*)) {
    return scan(std::function<int(Job*)>([fn](Job* j) { return fn(j); }));
}

int JobQueue::scan(const std::function<int(Job*)>& fn) {
    std::vector<std::pair<std::string, std::string>> jobs = scan_all("J:");
    std::vector<std::pair<std::string, std::string>> steps = scan_all("S:");
    int passed = 0;
    for (auto& [key, rec] : jobs) {
        if (rec.size() < 4) continue;
        uint32_t gen = genOf(rec);
        Element* made = nullptr;
        if (decodeElement(rec.data() + 4, rec.size() - 4, made) != 0 || !made) {
            dprintfx(D_ALWAYS, "%s: the record %s of %s cannot be decoded; it is skipped\n",
                     "JobQueue::scan", key.c_str(), path_.c_str());
            continue;
        }
        Job* job = dynamic_cast<Job*>(made);
        if (!job) {
            disposeElement(made);
            continue;
        }
        std::string prefix = "S:" + std::to_string(job->number) + ":";
        for (auto& [skey, srec] : steps) {
            if (skey.compare(0, prefix.size(), prefix) != 0 || srec.size() < 4 || genOf(srec) != gen)
                continue;
            Step* s = job->findStep(string(skey.substr(prefix.size())));
            if (!s) continue;
            Element* e = s;
            if (decodeElement(srec.data() + 4, srec.size() - 4, e) != 0)
                dprintfx(D_ALWAYS, "%s: the step record %s of %s cannot be decoded; the job's copy is used\n",
                         "JobQueue::scan", skey.c_str(), path_.c_str());
        }
        ++passed;
        fn(job);
    }
    return passed;
}
