#pragma once
// Debug flags of the 64-bit logging mask. A log call names the flags it belongs to; the line
// is written when one of them is enabled in the program's debug keyword. D_ALWAYS is always on.
#include <cstdint>

constexpr uint64_t D_ALWAYS = 0x1ULL;
constexpr uint64_t D_PROCESS = 0x2ULL;         // child processes
constexpr uint64_t D_NETWORK = 0x4ULL;         // connections
constexpr uint64_t D_SECURITY = 0x8ULL;
constexpr uint64_t D_THREAD = 0x10ULL;         // thread creation
constexpr uint64_t D_LOCKING = 0x20ULL;        // locks and references
constexpr uint64_t D_XDR = 0x40ULL;            // record-stream traces
// 0x80 is not a flag and never part of a mask: it marked catalogue messages when a log call
// took its mask as two 32-bit words.
constexpr uint64_t D_CATALOG = 0x80ULL;
constexpr uint64_t D_STANZAS = 0x100ULL;
constexpr uint64_t D_CKPT = 0x200ULL;          // checkpoint traces
constexpr uint64_t D_ROUTE = 0x400ULL;         // object routing
constexpr uint64_t D_COMMAND = 0x800ULL;
constexpr uint64_t D_EXPR = 0x1000ULL;
constexpr uint64_t D_NEGOTIATE = 0x2000ULL;
constexpr uint64_t D_SWITCH = 0x4000ULL;       // switch adapters
constexpr uint64_t D_ADAPTER = 0x8000ULL;
constexpr uint64_t D_MACHINE = 0x10000ULL;
constexpr uint64_t D_FULLDEBUG = 0x20000ULL;   // general daemon traces, resource-manager events
constexpr uint64_t D_KERNEL = 0x40000ULL;
constexpr uint64_t D_MUSTER = 0x80000ULL;      // multicluster traffic
constexpr uint64_t D_JOB = 0x100000ULL;        // job and step progress
constexpr uint64_t D_HIERARCHICAL = 0x200000ULL;
constexpr uint64_t D_RESERVATION = 0x400000ULL;
constexpr uint64_t D_CONSUMABLE = 0x800000ULL;
constexpr uint64_t D_JOBQUEUE = 0x1000000ULL;  // job-queue sizes
constexpr uint64_t D_ACCOUNT = 0x2000000ULL;
constexpr uint64_t D_DATABASE = 0x4000000ULL;
constexpr uint64_t D_FAIRSHARE = 0x8000000ULL;
constexpr uint64_t D_USAGE = 0x20000000ULL;         // resource usage of the steps a history record holds
constexpr uint64_t D_CKPTLIB = 0x80000000ULL;       // calls of the checkpoint/restart library
constexpr uint64_t D_ARRIVAL = 0x100000000ULL;      // the step lock a job arrival holds
constexpr uint64_t D_REFCOUNT = 0x200000000ULL;      // transaction and object references
constexpr uint64_t D_JOBFILES = 0x800000000ULL;      // a job's files in the spool: received, copied, looked for
constexpr uint64_t D_AFFINITY = 0x4000000000ULL;      // processor affinity of steps
constexpr uint64_t D_SCHEDULE = 0x8000000000ULL;
constexpr uint64_t D_TRANSACTION = 0x20000000000ULL; // "@@@" entry lines of transactions
constexpr uint64_t D_SNAPWELL = 0x80000000000ULL;
constexpr uint64_t D_ALL = ~D_CATALOG;

namespace brev {
struct DebugFlagName {
    const char* name;
    uint64_t flag;
};
// The names the debug keywords accept, ending with {nullptr, 0}.
extern const DebugFlagName kDebugFlagNames[];
}  // namespace brev
