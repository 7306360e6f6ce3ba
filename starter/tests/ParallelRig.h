#pragma once
// A parallel or MPICH job manager in this process, set up and READY on a node that runs no
// master task, with its starter's socket for passed connections open: a test passes
// connections to it as the execution daemon does and talks to the manager on them while the
// starter's dispatcher runs.
#include <sys/types.h>

#include <functional>
#include <memory>

#include "StarterHarness.h"
#include "model/Job.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

namespace starter_test {

struct ParallelRig {
    StarterRun harness;
    Starter starter;
    std::unique_ptr<Job> job;  // the starter does not own its job here
    ParallelMgr* mgr = nullptr;
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;

    // A step of `tasks` tasks on node1 (MPICH when `mpich`), owned by the job user.
    ParallelRig(bool mpich, int tasks);
    ~ParallelRig();
    // Opens the passed-connection socket and makes the step and its tasks READY; false when
    // that is not possible here (no job user).
    bool ready();
    // Passes one end of a new connection to the starter with `command`; the other end, or -1.
    int pass(int command);
    // Runs `client` on a thread of its own while the starter's dispatcher runs; returns when
    // the client is done.
    void serve(const std::function<void()>& client);
};

}  // namespace starter_test
