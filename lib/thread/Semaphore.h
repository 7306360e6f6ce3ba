#pragma once
// Named reader/writer locks.
//
// Semaphore(1, ...) is a free lock: p() takes it exclusively (write), pr() shared (read),
// v() releases what the caller holds. Semaphore(0, ...) starts taken: p() blocks until
// some thread calls v() (a signal). The value is a count: p() waits for it to be above 0 and
// lowers it, v() raises it, never above the larger of the initial value and 1 (so a stray v()
// cannot let two writers in).
//
// No recursion: a thread that holds a lock and takes it again blocks. Writers are preferred:
// while a writer waits, new readers wait too.
//
// promote(): a reader becomes the writer. It waits until it is the only reader; no new
// reader or writer gets in meanwhile. When another reader is already promoting, the two
// cannot both win: the later one gives up its read lock and queues as an ordinary writer
// (answer 0); an atomic promotion answers 1. demote(): the writer becomes a reader at once.
//
// Traces: WriteLock / ReadLock (and lockWrite/lockRead/unlock) write the "LOCK:" lines
// under D_LOCKING with the caller's name and the lock's name.
#include <condition_variable>
#include <mutex>

#include "core/String.h"

class Thread;

// Base of the things a thread can wait for; post_ready() is how a timer or a child's exit
// reaches them.
class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() {}
    virtual void post_ready() = 0;
};

// The lock state.
class SemInternal {
public:
    explicit SemInternal(int value);
    virtual ~SemInternal();

    virtual void p();
    virtual void pr();
    virtual void v();
    virtual void p(Thread*) { p(); }
    virtual void pr(Thread*) { pr(); }
    virtual void v(Thread*) { v(); }
    // Takes the lock for read with the intent to promote it later; the same as pr().
    virtual void pr_promote() { pr(); }
    virtual int promote();
    virtual void demote();

    // "Unlocked", "Shared Lock" or "Locked Exclusive" (or "Not Posted" for a signal
    // that nobody has posted yet).
    const char* state() const;
    int sharedCount() const;
    int value() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int value_;
    int maxValue_;  // the larger of the initial value and 1
    int readers_ = 0;
    bool writer_ = false;
    int writersWaiting_ = 0;
    bool promoting_ = false;
};

class Semaphore : public SynchronizationEvent {
public:
    enum sem_type { SEM_DEFAULT = 0 };

    explicit Semaphore(int value = 1, int = 0, const char* name = nullptr);
    Semaphore(int value, int, sem_type);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post_ready() override { v(); }
    virtual void p() { sem_->p(); }
    virtual void pr() { sem_->pr(); }
    virtual void v() { sem_->v(); }
    virtual void p(Thread* t) { sem_->p(t); }
    virtual void pr(Thread* t) { sem_->pr(t); }
    virtual void v(Thread* t) { sem_->v(t); }
    virtual void pr_promote() { sem_->pr_promote(); }
    virtual int promote() { return sem_->promote(); }
    virtual void demote() { sem_->demote(); }

    const char* state() const { return sem_->state(); }
    int sharedCount() const { return sem_->sharedCount(); }
    int value() const { return sem_->value(); }
    const char* name() const { return name_.c_str(); }
    void setName(const char* n) { name_ = n; }
    SemInternal* internal() { return sem_; }

private:
    SemInternal* sem_;
    string name_;
};

namespace brev {
// Take and release with the "LOCK:" traces (D_LOCKING); who names the caller, the lock's
// own name (or label when given) names the lock.
void lockWrite(Semaphore& s, const char* who, const char* label = nullptr);
void lockRead(Semaphore& s, const char* who, const char* label = nullptr);
void unlock(Semaphore& s, const char* who, const char* label = nullptr);
}  // namespace brev

class WriteLock {
public:
    WriteLock(Semaphore& s, const char* who, const char* label = nullptr)
        : s_(s), who_(who), label_(label) {
        brev::lockWrite(s_, who_, label_);
    }
    ~WriteLock() { release(); }
    void release() {
        if (held_) {
            held_ = false;
            brev::unlock(s_, who_, label_);
        }
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    Semaphore& s_;
    const char* who_;
    const char* label_;
    bool held_ = true;
};

class ReadLock {
public:
    ReadLock(Semaphore& s, const char* who, const char* label = nullptr)
        : s_(s), who_(who), label_(label) {
        brev::lockRead(s_, who_, label_);
    }
    ~ReadLock() { release(); }
    void release() {
        if (held_) {
            held_ = false;
            brev::unlock(s_, who_, label_);
        }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    Semaphore& s_;
    const char* who_;
    const char* label_;
    bool held_ = true;
};
