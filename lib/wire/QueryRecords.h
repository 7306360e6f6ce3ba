#pragma once
// The records the resource manager's machine and region queries (32, 207) answer with,
// beyond the model's own machine record: the scheduler daemon's state and job counts of
// each machine, written inside the machine element after the machine's fields, and the ids
// of the region record (RegionRecord, with the query answer's machine in the model). The
// resource manager writes them; the commands read them.
#include "core/String.h"
#include "wire/Context.h"
#include "wire/Element.h"
#include "wire/BvStream.h"

enum : int {
    // Machine fields of a query answer (ints).
    BV_MACHINE_SCHEDD_STATE = 25170,      // 0 Avail, 1 Drained, 2 Draining, 3 Flushed, 4 Flushing, 7 Down
    BV_MACHINE_SCHEDD_RUNNING = 25171,    // ScheddRunning, Pending, Starting, Idle, Unexpanded,
    BV_MACHINE_SCHEDD_PENDING = 25172,    // Held, Removed, RemovedPending, Completed, TotalJobs
    BV_MACHINE_SCHEDD_STARTING = 25173,
    BV_MACHINE_SCHEDD_IDLE = 25174,
    BV_MACHINE_SCHEDD_UNEXPANDED = 25175,
    BV_MACHINE_SCHEDD_HELD = 25176,
    BV_MACHINE_SCHEDD_REMOVED = 25177,
    BV_MACHINE_SCHEDD_REMOVED_PENDING = 25178,
    BV_MACHINE_SCHEDD_COMPLETED = 25179,
    BV_MACHINE_SCHEDD_TOTAL_JOBS = 25180,
    BV_MACHINE_RUNNING_TASKS = 25181,

    // The region record.
    BV_TYPE_REGION_RECORD = 209,
    BV_REGION_NAME = 209001,         // string
    BV_REGION_ACTIVE_MGR = 209002,   // string: the active region manager
    BV_REGION_HB_INTERVAL = 209003,  // int: adapter heartbeat interval its manager announced
    BV_REGION_HB_RETRIES = 209004,   // int: adapter heartbeat retries
};

namespace brev {
namespace wire {

// The scheduler-daemon figures of a machine in a query answer, in id order: the state, the
// ten job counts (running ... total jobs) and the running tasks.
struct ScheddFigures {
    int state = 7;
    int counts[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int runningTasks = 0;

    static bool isFigure(int id) { return id >= BV_MACHINE_SCHEDD_STATE && id <= BV_MACHINE_RUNNING_TASKS; }
    // The figure of an id; null for an id that is none.
    int* field(int id);
    const int* field(int id) const;
    // Takes a decoded element for a figure id and disposes of it; a value that is not an
    // int leaves the figure as it was.
    void take(int id, Element* e);
    // Writes the figures as (id, int element) pairs.
    int encode(BvStream& s) const;

    bool operator==(const ScheddFigures& o) const;
};

// Writes one machine of a machine answer: the machine element (its tag, the form by
// specification), the machine's own fields as its encode() writes them, the figures, and
// the end id. For a machine class that writes the model's fields alone; the commands'
// QueryMachine writes its figures itself and is routed as it is.
// `more`, when given, writes further fields before the end id.
int encodeQueryMachine(BvStream& s, Context* machine, const ScheddFigures& figures,
                       int (*more)(BvStream&, Context*) = nullptr);

}  // namespace wire
}  // namespace brev
