/*
 * Keeps the state of a reader/writer lock behind one mutex and one condition variable, and wraps
 * taking and releasing it in trace lines. A writer lowers value_, while readers leave it alone and
 * are counted in readers_. Whoever changes this state wakes the waiters, and each of them tests
 * its own condition again.
 */
#include "thread/Semaphore.h"

#include "core/Log.h"

SemInternal::SemInternal(int value) : value_(value), maxValue_(value > 1 ? value : 1) {}
SemInternal::~SemInternal() {}

void SemInternal::p() {
    std::unique_lock<std::mutex> g(m_);
    // Counted before the wait, because pr() holds new readers back as long as this is above 0.
    ++writersWaiting_;
    cv_.wait(g, [&] { return value_ > 0 && readers_ == 0 && !promoting_; });
    --writersWaiting_;
    --value_;
    writer_ = true;
}

void SemInternal::pr() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return value_ > 0 && writersWaiting_ == 0 && !promoting_; });
    ++readers_;
}

void SemInternal::v() {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) {
        --readers_;
    } else {
        // A release of a lock nobody holds does not open it twice.
        if (value_ < maxValue_) ++value_;
        writer_ = false;
    }
    // Readers, writers and a promoting reader share cv_ with different conditions; waking just one
    // could pick a thread that must go on waiting.
    cv_.notify_all();
}

int SemInternal::promote() {
    std::unique_lock<std::mutex> g(m_);
    if (readers_ == 0) return 0;  // not a reader: nothing to promote
    if (promoting_) {
        // Another reader is promoting: it must win, so this one queues as a writer.
        --readers_;
        // With two readers, the count has just dropped from 2 to 1, which is what the first
        // promoter waits for.
        cv_.notify_all();
        ++writersWaiting_;
        cv_.wait(g, [&] { return value_ > 0 && readers_ == 0 && !promoting_; });
        --writersWaiting_;
        --value_;
        writer_ = true;
        // The other promoter has held the write lock meanwhile, so what the caller read under its
        // shared lock may be out of date.
        return 0;
    }
    promoting_ = true;
    cv_.wait(g, [&] { return readers_ == 1; });
    // The mutex stays held until value_ is lowered, so nobody slips in between.
    promoting_ = false;
    readers_ = 0;
    --value_;
    writer_ = true;
    return 1;
}

void SemInternal::demote() {
    std::lock_guard<std::mutex> g(m_);
    if (!writer_) return;
    writer_ = false;
    // A lock that started at 1 goes from value 0 with no readers to value 1 with one reader,
    // without ever being free.
    ++value_;
    ++readers_;
    cv_.notify_all();
}

const char* SemInternal::state() const {
    std::lock_guard<std::mutex> g(m_);
    if (readers_ > 0) return "Shared Lock";
    if (writer_) return "Locked Exclusive";
    if (value_ <= 0) return "Not Posted";
    return "Unlocked";
}

int SemInternal::sharedCount() const {
    std::lock_guard<std::mutex> g(m_);
    return readers_;
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> g(m_);
    return value_;
}

Semaphore::Semaphore(int value, int, const char* name)
    : sem_(new SemInternal(value)), name_(name ? name : "") {}
Semaphore::Semaphore(int value, int, sem_type) : sem_(new SemInternal(value)) {}
Semaphore::~Semaphore() { delete sem_; }

namespace brev {
void lockWrite(Semaphore& s, const char* who, const char* label) {
    const char* n = label ? label : s.name();
    // state() and sharedCount() each take the lock's mutex, so they are called only when tracing
    // is on.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                 who, n, s.state(), s.sharedCount());
    s.p();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", who, n,
                 s.state(), s.sharedCount());
}

void lockRead(Semaphore& s, const char* who, const char* label) {
    const char* n = label ? label : s.name();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 who, n, s.state(), s.sharedCount());
    s.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", who, n,
                 s.state(), s.sharedCount());
}

void unlock(Semaphore& s, const char* who, const char* label) {
    const char* n = label ? label : s.name();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 who, n, s.state(), s.sharedCount());
    // Released after the trace, so the line still counts the caller's own hold.
    s.v();
}
}  // namespace brev
