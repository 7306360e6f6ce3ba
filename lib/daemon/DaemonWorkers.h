#pragma once
// The daemon's workers for pieces of work that each once had a thread of their own: the
// sending of a start order or a job command down a step's tree, the end of a job, the
// delivery of a hierarchical message, the batches of an outbound queue. The threads are
// kept between pieces (thread/WorkerPool.h): a piece never waits for a busy worker, a new
// one is started instead, so a piece that waits long on a peer holds only its own worker.
// Each piece starts without the control, peer or request state of the piece before it.
#include <functional>

namespace brev {
// 0 when a worker has the piece; otherwise the negative answer of Thread::start (no thread
// could be made, or the process is going down and refuses new threads) and the piece was
// not taken.
int runOnWorker(std::function<void()> work);
// Workers waiting for a piece: kept threads that run nothing now.
int idleWorkers();
}  // namespace brev
