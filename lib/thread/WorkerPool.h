#pragma once
// A pool of worker threads for pieces of work that may take long (a listener's connections,
// each served until its peer hangs up). A piece never waits for a busy worker: when no worker
// is idle, a new one is started (up to the pool's limit, and within the process's thread
// limit as Thread::start allows), so a slow or silent peer holds only its own worker. With
// every worker of the limit busy the piece is refused, never queued behind them. A worker
// idle for the idle lifetime ends, down to the number the pool keeps.
//
// Between two pieces a worker lets go of the global control and of its peer machine, so the
// next piece starts as on a fresh thread.
//
// A piece goes to the worker that became idle last: each idle worker waits on a wake-up of
// its own, so handing over a piece wakes exactly one thread (the one most likely still warm),
// and the workers idle longest are the ones that reach the idle lifetime and end.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/String.h"

class WorkerPool {
public:
    // `limit`: the most workers at once (0: no limit of the pool's own).
    WorkerPool(const char* name, int keep, int idleSeconds, int limit = 0);
    // run()'s answer when every worker of the limit is busy.
    static constexpr int kFull = -98;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the work to an idle worker or to a new one. 0 when a worker has it; otherwise the
    // negative answer of Thread::start (no thread could be started, or the process refuses
    // new threads because it is going down) or kFull, and the work was not taken.
    int run(std::function<void()> work);

    int workers() const;
    int idle() const;

private:
    // What one worker waits on while idle. Owned by the pool and handed from ending workers
    // to new ones, never freed before the pool: a piece's hand-over may still wake it after
    // the worker it was handed to has moved on.
    struct Idler {
        std::condition_variable cv;
        bool handed = false;
    };
    void workerLoop();

    string name_;
    int keep_;
    int idleSeconds_;
    int limit_;
    mutable std::mutex lock_;
    std::condition_variable gone_;
    struct Piece {
        unsigned long long id;
        std::function<void()> work;
    };
    std::deque<Piece> queue_;
    unsigned long long nextId_ = 0;
    // The idle workers, the one idle longest first.
    std::vector<Idler*> idlers_;
    std::vector<std::unique_ptr<Idler>> allIdlers_;
    std::vector<Idler*> freeIdlers_;
    int workers_ = 0;
    bool closing_ = false;
};
