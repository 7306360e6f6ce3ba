/*
 * Writes and reads a list of jobs whose length is not announced in advance: each job element is
 * followed by its two optional maps, and an integer element holding the job count closes the list.
 * decode owns the jobs as they arrive, and a refusal disposes of them all, so the caller gets the
 * complete list or an empty one.
 */
#include "wire/ClusterRecoveryMessages.h"

#include <cstdlib>

#include "core/Log.h"
#include "wire/BvType.h"
#include "wire/Element.h"

namespace brev {
namespace wire {

int RemoteJobListAnswer::encodeMaps(BvStream& s, const string* jobMap, const string* credMap) {
    auto one = [&s](int tag, const string* m) {
        int t = m ? tag : 0;
        if (!s.route(t)) return 0;
        if (!m) return 1;
        datum d{const_cast<char*>(m->c_str()), (int)m->length()};
        return s.route(d);
    };
    return one(JobMapTag, jobMap) && one(CredMapTag, credMap);
}

int RemoteJobListAnswer::encodeEnd(BvStream& s, int count) {
    // Tag and value together form an integer element, which decode tells from a job by its type.
    // After two jobs it must carry 2; a 3 is refused.
    int tag = BV_INTEGER;
    return s.route(tag) && s.route(count);
}

void RemoteJobListAnswer::clear() {
    for (Entry& e : jobs) disposeElement(e.job);
    jobs.clear();
    count = 0;
}

int RemoteJobListAnswer::decode(BvStream& s) {
    clear();
    auto refuse = [this](Element* e, const char* why) {
        dprintfx(D_ALWAYS, "%s: refused the jobs of another cluster: %s.\n", dprintf_command(), why);
        disposeElement(e);
        clear();
        return 0;
    };
    // One map field: 0, or its tag and the bytes.
    auto map = [&s](int tag, bool& has, std::vector<char>& into) {
        int t = 0;
        if (!s.route(t)) return false;
        if (t == 0) return true;
        if (t != tag) return false;
        datum d{nullptr, 0};
        if (!s.route(d)) return false;
        bool ok = d.dsize >= 0 && d.dsize <= maxMapBytes;
        if (ok && d.dptr) into.assign(d.dptr, d.dptr + d.dsize);
        // Decoding allocated these bytes, so they are freed whether or not the size was accepted.
        std::free(d.dptr);
        has = ok;
        return ok;
    };
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return refuse(nullptr, "an element could not be read");
        if (e && e->type() == BV_INTEGER) {
            int n = 0;
            e->to_int(n);
            disposeElement(e);
            if (n < 0 || n > maxJobs || n != (int)jobs.size()) return refuse(nullptr, "the count does not match");
            count = n;
            return 1;
        }
        if (!e || !e->asContext()) return refuse(e, "no job where a job was expected");
        if ((int)jobs.size() >= maxJobs) return refuse(e, "too many jobs");
        Entry entry;
        entry.job = e;
        jobs.push_back(entry);
        Entry& last = jobs.back();
        // The job is already in the list, so clear() disposes of it; handing it to refuse too
        // would dispose of it twice.
        if (!map(JobMapTag, last.hasJobMap, last.jobMap) || !map(CredMapTag, last.hasCredMap, last.credMap))
            return refuse(nullptr, "a job's maps could not be read");
    }
}

}  // namespace wire
}  // namespace brev
