#pragma once
// What the machine and region queries carry beyond the model's machine record: the
// scheduler daemon's state and job counts of each machine, and the region record. The
// resource manager writes these fields; the commands read them. Header only, so that both
// sides use the one definition.
#include "core/String.h"
#include "model/Context.h"
#include "model/Element.h"
#include "model/Machine.h"
#include "net/BvStream.h"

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
};

// The scheduler-daemon figures of a machine in a query answer, in id order.
struct ScheddFigures {
    int state = 7;
    int counts[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int runningTasks = 0;

    int& byId(int id) {
        static int scratch;
        if (id == BV_MACHINE_SCHEDD_STATE) return state;
        if (id == BV_MACHINE_RUNNING_TASKS) return runningTasks;
        if (id >= BV_MACHINE_SCHEDD_RUNNING && id <= BV_MACHINE_SCHEDD_TOTAL_JOBS)
            return counts[id - BV_MACHINE_SCHEDD_RUNNING];
        scratch = 0;
        return scratch;
    }
    static bool isFigure(int id) { return id >= BV_MACHINE_SCHEDD_STATE && id <= BV_MACHINE_RUNNING_TASKS; }

    // Writes the figures as (id, int element) pairs.
    int encode(BvStream& s) {
        for (int id = BV_MACHINE_SCHEDD_STATE; id <= BV_MACHINE_RUNNING_TASKS; id++) {
            int v = byId(id);
            Element* e = Element::allocate_int(v);
            int idv = id;
            int ok = s.route(idv) && s.route(e);
            e->deallocate();
            if (!ok) return 0;
        }
        return 1;
    }
};

// A machine record of a query answer: the model's machine with the scheduler-daemon figures.
class QueryMachine : public BvMachine {
public:
    ScheddFigures figures;
    int insert(BV_Specification id, Element* e) override {
        if (ScheddFigures::isFigure(id)) {
            if (e) {
                int v = 0;
                if (e->type() == BV_INTEGER && e->to_int(v)) figures.byId(id) = v;
                disposeElement(e);
            }
            return 1;
        }
        return BvMachine::insert(id, e);
    }
    static Context* allocate() { return new QueryMachine(); }
};

// One region of the cluster: its name and its active region manager.
class RegionRecord : public Context {
public:
    string name;
    string activeRegMgr;
    int sub_type() const override { return BV_TYPE_REGION_RECORD; }
    const char* type_name() const override { return "BvRegion"; }
    int encode(BvStream& s) override {
        static const BV_Specification ids[] = {BV_REGION_NAME, BV_REGION_ACTIVE_MGR};
        return encodeSpecifications(s, ids);
    }
    Element* fetch(BV_Specification id) override {
        if (id == BV_REGION_NAME) return Element::allocate_string(name);
        if (id == BV_REGION_ACTIVE_MGR) return Element::allocate_string(activeRegMgr);
        return nullptr;
    }
    int insert(BV_Specification id, Element* e) override {
        if (!e) return 1;
        if (e->type() == BV_STRING && (id == BV_REGION_NAME || id == BV_REGION_ACTIVE_MGR))
            e->to_string(id == BV_REGION_NAME ? name : activeRegMgr);
        disposeElement(e);
        return 1;
    }
    static Context* allocate() { return new RegionRecord(); }
};

// Writes a machine of a query answer: the machine element (tag, form by specification) with
// the model's fields and then the figures.
inline int routeQueryMachine(BvStream& s, BvMachine* m, ScheddFigures& f) {
    int tag = BV_TYPE_MACHINE, form = 0, end = 0;
    return s.route(tag) && s.route(form) && m->encode(s) && f.encode(s) && s.route(end);
}
