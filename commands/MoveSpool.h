#pragma once
// bvr_move_spool: the job records of a lost scheduler daemon's spool handed, one transaction
// (156) per job, to the scheduler daemon of a target host, which adopts each job and reports
// its outcome on a port of this process.
#include "commands/ResMgrApi.h"

struct BVR_MOVE_SPOOL_PARMS {
    char** hosts;     // null-terminated; the first is the target scheduler host
    char* spoolDir;   // holds job_queue.dir/.pag and the jobs' spool files
    int flags;        // 0
};

struct BVR_MOVE_SPOOL_REQUEST {
    BVR_MOVE_SPOOL_PARMS* parms;
    int reserved;  // 0
};

// Called once per job: its id, whether it failed, and what the target said (or why the job
// could not be sent); the error object stays the caller's.
using BvrMoveSpoolCallback = void (*)(const char* job, int failed, BvError* data);

// 0 when every job of the spool was moved; otherwise non-zero with an error object in
// `error` (the caller deletes it).
int bvr_move_spool(BVR_HANDLE* handle, BVR_MOVE_SPOOL_REQUEST* request, BvrMoveSpoolCallback callback,
                   BvError** error);

namespace brev {
// Seconds a job's outcome is awaited after its exchange (default 300).
extern int moveSpoolResultTimeout;
}  // namespace brev
