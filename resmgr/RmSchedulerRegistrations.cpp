/*
 * Keeps the list of registered schedulers in step with its spool file and feeds events to one
 * queue per registration. Changes go through a single routine that opens the file, reads it,
 * applies the edit to a copy, saves it and then replaces the list in memory. Event queues are made
 * on first use and matched against the list, so a removed or altered registration loses its old
 * queue the next time events are queued. Nothing here takes the store's lock; callers must hold
 * it.
 */
#include "resmgr/RmSchedulerRegistrations.h"

#include <chrono>

#include "core/Log.h"
#include "wire/BvStream.h"

namespace {
constexpr uint64_t kDetail = D_FULLDEBUG;
const char* const kLoadVersion =
    "RmSchedulerRegistrations::doLoadSchedulerRegistrations() ERROR routing version\n";
const char* const kLoadList =
    "RmSchedulerRegistrations::doLoadSchedulerRegistrations() ERROR routing registrations\n";
const char* const kSaveList =
    "RmSchedulerRegistrations::doSaveSchedulerRegistrations() ERROR routing registrations\n";
}  // namespace

RmSchedulerRegistrations::RmSchedulerRegistrations()
    : lock(1, 0, "scheduler_registrations"),
      file_("RmSchedulerRegistrations", "scheduler_registrations",
            "Scheduler registration file is new and will be initialized to contain no "
            "registrations.\n") {}

// An empty vector means failure. An empty list still yields bytes, because the version is written
// ahead of it, so the caller can tell the two apart.
std::vector<char> RmSchedulerRegistrations::encodeFile(const std::vector<SchedulerRegistration>& list) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int version = VERSION;
    brev::wire::SchedulerRegistrationList body;
    body.registrations = list;
    if (!s.route(version) || !body.encode(s) || !s.endofrecord(TRUE)) return {};
    return s.memoryBytes();
}

int RmSchedulerRegistrations::decodeFile(const char* bytes, int len,
                                                std::vector<SchedulerRegistration>& out) {
    // A file without content is a fault, not an empty list: even a file with no registrations
    // holds a version and a list.
    if (len <= 0) {
        dprintfx(D_ALWAYS, kLoadVersion);
        dprintfx(D_ALWAYS, kLoadList);
        return 0;
    }
    datum d{const_cast<char*>(bytes), len};
    BvStream s(&d, XDR_DECODE);
    int version = 0;
    if (!s.route(version)) {
        dprintfx(D_ALWAYS, kLoadVersion);
        dprintfx(D_ALWAYS, kLoadList);
        return 0;
    }
    brev::wire::SchedulerRegistrationList body;
    int ok = body.decode(s);
    // Entries decoded before a fault are appended all the same, and the return value tells whether
    // the list is complete.
    out.insert(out.end(), body.registrations.begin(), body.registrations.end());
    if (!ok) dprintfx(D_ALWAYS, kLoadList);
    return ok;
}

int RmSchedulerRegistrations::doLoad(std::vector<SchedulerRegistration>& out) {
    dprintfx(kDetail, "Loading scheduler registrations.\n");
    std::vector<char> buf;
    if (!file_.readAll(buf)) return 0;
    return decodeFile(buf.data(), (int)buf.size(), out);
}

int RmSchedulerRegistrations::doSave(const std::vector<SchedulerRegistration>& list) {
    dprintfx(kDetail, "Saving scheduler registrations.\n");
    // A queue disabled by 225 is so in memory only: the file keeps every registration enabled.
    std::vector<SchedulerRegistration> kept = list;
    // The flag is set on a copy, so the caller's list keeps its own values.
    for (SchedulerRegistration& r : kept) r.enabled = 1;
    std::vector<char> bytes = encodeFile(kept);
    if (bytes.empty() || !file_.writeAll(bytes)) {
        dprintfx(D_ALWAYS, kSaveList);
        return 0;
    }
    return 1;
}

void RmSchedulerRegistrations::loadSchedulerRegistrations() {
    if (file_.open() != 0) {
        dprintfx(D_ALWAYS, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
        return;
    }
    // A file just created has no content and would fail to decode, so an empty list is written
    // first and the read below then succeeds.
    if (file_.created()) {
        list_.clear();
        doSave(list_);
    }
    std::vector<SchedulerRegistration> read;
    doLoad(read);
    list_ = read;
    for (const SchedulerRegistration& r : list_)
        dprintfx(kDetail, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r.id.c_str(),
                 r.hostname.c_str(), r.port);
    file_.close();
}

// Runs one edit as a read, modify and write while the file stays open. The edit returns false to
// say there is nothing to change, and then no save of the edited list is tried. Every return after
// a successful open closes the file.
bool RmSchedulerRegistrations::change(const char* what,
                                      const std::function<bool(std::vector<SchedulerRegistration>&)>& apply) {
    if (file_.open() != 0) {
        dprintfx(D_ALWAYS, "%s() ERROR - Stream is not available.\n", what);
        return false;
    }
    // The change is made to what the file holds now, read under its lock: another process on
    // the same spool (an alternate resource manager that took the role while this one was
    // cut off from it) may have changed it since.
    std::vector<SchedulerRegistration> now;
    // A new file has nothing to read, so the edit starts from an empty list. When an existing file
    // cannot be read whole, the edit is dropped and list_ stays as it was, because saving a
    // partial list would erase the entries that were not read.
    if (!file_.created() && !doLoad(now)) {
        dprintfx(D_ALWAYS, "RmSchedulerRegistrations: %s cannot be read; the registrations are "
                   "not changed until it is repaired or removed.\n",
                 path().c_str());
        file_.close();
        return false;
    }
    // The edit works on a copy so that the list as read is still there to fall back on if the edit
    // or the save fails.
    std::vector<SchedulerRegistration> changed = now;
    bool made = apply(changed) && doSave(changed) != 0;
    // A file made anew here holds an empty list at least, as one made at start-up does.
    if (!made && file_.created()) doSave(now);
    // What the file holds is the store's list: a queue disabled in memory only counts as it
    // was last saved.
    list_ = made ? changed : now;
    file_.close();
    return made;
}

bool RmSchedulerRegistrations::addSchedulerRegistration(const SchedulerRegistration& reg) {
    return change("addSchedulerRegistration", [&](std::vector<SchedulerRegistration>& list) {
        // Removing first keeps ids unique. The replacement goes to the end: adding A to A, B gives
        // B, A. The edit always reports a change, so the result depends on the file alone.
        std::erase_if(list, [&](const SchedulerRegistration& r) { return r.id == reg.id; });
        list.push_back(reg);
        return true;
    });
}

bool RmSchedulerRegistrations::removeSchedulerRegistration(const string& id) {
    return change("removeSchedulerRegistration", [&](std::vector<SchedulerRegistration>& list) {
        // The count erased doubles as the verdict: 0 means the id was not in the file, so nothing
        // is rewritten and the caller gets false.
        return std::erase_if(list, [&](const SchedulerRegistration& r) { return r.id == id; }) != 0;
    });
}

// The pointer goes into list_ and must not be kept past the next load, addition or removal, which
// replace the list's contents.
SchedulerRegistration* RmSchedulerRegistrations::getSchedulerRegistration(const string& id) {
    for (SchedulerRegistration& r : list_)
        if (r.id == id) return &r;
    return nullptr;
}

RmEventQueue* RmSchedulerRegistrations::queueOf(const SchedulerRegistration& r) {
    auto it = queues_.find(r.id.str());
    if (it != queues_.end()) {
        // A queue is reused only if host, port and registration time all match. Otherwise the
        // scheduler has registered anew under the same id, and the old queue is destroyed before
        // its successor is made. The enabled flag is not compared, so switching it does not cost
        // the queue.
        const SchedulerRegistration& q = it->second->registration();
        if (q.hostname == r.hostname && q.port == r.port && q.registrationTime == r.registrationTime)
            return it->second.get();
        queues_.erase(it);
    }
    auto q = std::make_unique<RmEventQueue>(r, r.hostname, BV_RESOURCE_MGR, disabled, limits);
    // The map owns the queue; the raw pointer is taken before the move and stays good until the
    // entry is erased.
    RmEventQueue* raw = q.get();
    queues_[r.id.str()] = std::move(q);
    return raw;
}

// Delivers an event to the enabled registrations, or to one when an addressee is given; an empty
// addressee selects them all. The count covers only queues that accepted it, so an addressee that
// is disabled or not registered gives 0.
int RmSchedulerRegistrations::queueEvent(const std::shared_ptr<const RmEventPayload>& ev,
                                                const string& addressee) {
    // Queues of registrations no longer held go first.
    for (auto it = queues_.begin(); it != queues_.end();)
        it = getSchedulerRegistration(string(it->first.c_str())) ? std::next(it) : queues_.erase(it);
    int n = 0;
    for (const SchedulerRegistration& r : list_) {
        if (!r.enabled) continue;
        if (!addressee.empty() && r.id != addressee) continue;
        if (queueOf(r)->queue(ev)) n++;
    }
    return n;
}

void RmSchedulerRegistrations::queueEventTo(const SchedulerRegistration& r,
                                                   const std::shared_ptr<const RmEventPayload>& ev) {
    // The enabled flag is not looked at here, and the queue is made if there is none. If the id is
    // no longer in the list, the next queueEvent drops that queue.
    queueOf(r)->queueLast(ev);
}

void RmSchedulerRegistrations::waitDelivered(int ms) {
    // One deadline serves all the queues, so their waits do not add up. With 5000 ms and a first
    // queue that takes 3000, the second gets about 2000. The steady clock keeps changes of the
    // system time out of the sum.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto& kv : queues_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Once the time is used up, the remaining queues are not waited for at all.
        if (left.count() <= 0) return;
        kv.second->waitIdle((int)left.count());
    }
}
