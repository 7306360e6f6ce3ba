#pragma once
// Usage records of a step: `Rusage` (one resource-usage record), `EventUsage` (the totals at
// a named accounting event), `DispatchUsage` (the usage of one dispatch of a step on one
// machine: the starter's and the job's totals and the events) and `MachineUsage` (a step's
// dispatches on one machine).
#include <sys/resource.h>

#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

// A resource-usage record with 64-bit members in the order of struct rusage.
struct rusage64 {
    long long ru_utime_sec = 0, ru_utime_usec = 0;
    long long ru_stime_sec = 0, ru_stime_usec = 0;
    long long ru_maxrss = 0, ru_ixrss = 0, ru_idrss = 0, ru_isrss = 0;
    long long ru_minflt = 0, ru_majflt = 0, ru_nswap = 0;
    long long ru_inblock = 0, ru_oublock = 0;
    long long ru_msgsnd = 0, ru_msgrcv = 0, ru_nsignals = 0;
    long long ru_nvcsw = 0, ru_nivcsw = 0;

    static rusage64 from(const struct rusage& r);
    bool operator==(const rusage64&) const = default;
};

// Adds `add` into `into` (times carried into seconds; maxrss keeps the larger value).
// Returns 0, or -4 when `add` holds invalid data (a negative member or microseconds of a
// million or more); `into` is then unchanged.
int update_rusage(rusage64& into, const rusage64& add);

class Rusage : public Context {
public:
    Rusage() { brev::registerModelTypes(); }
    int sub_type() const override { return BV_TYPE_RUSAGE; }
    const char* type_name() const override { return "Rusage"; }

    rusage64 usage;
    int ckptTime = 0;  // seconds of checkpointing

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<Rusage>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

class EventUsage : public Context {
public:
    EventUsage() { brev::registerModelTypes(); }
    int sub_type() const override { return BV_TYPE_EVENT_USAGE; }
    const char* type_name() const override { return "EventUsage"; }

    int code = 0;    // 0 plain total, 1 event of one step, 2 event of all steps
    string name;     // "checkpoint_start", "preempt_start", ...
    int time = 0;    // seconds since the epoch
    rusage64 starter;
    rusage64 job;

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<EventUsage>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

class DispatchUsage : public Context {
public:
    DispatchUsage() { brev::registerModelTypes(); }
    ~DispatchUsage() override;
    int sub_type() const override { return BV_TYPE_DISPATCH_USAGE; }
    const char* type_name() const override { return "DispatchUsage"; }

    Rusage starterUsage;
    Rusage jobUsage;
    // Accounting events, oldest first; owned.
    std::vector<EventUsage*> events;

    // Records the totals (a null total is left as it is). With code 1 or 2 an event of that
    // name is appended with the totals as they are after the update.
    void update_usage(int code, const string& name, Rusage* starter, Rusage* job);
    // Appends a named event with its time and the current totals.
    void update_event(int code, const string& name, int time);
    // Copies this record into `to` (events included).
    void dup(DispatchUsage* to) const;
    void clearEvents();

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<DispatchUsage>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

class MachineUsage : public Context {
public:
    MachineUsage() { brev::registerModelTypes(); }
    explicit MachineUsage(const string& machine) : machineName(machine) { brev::registerModelTypes(); }
    ~MachineUsage() override;
    int sub_type() const override { return BV_TYPE_MACHINE_USAGE; }
    const char* type_name() const override { return "MachineUsage"; }

    string machineName;
    // One record per dispatch of the step on the machine; each holds one reference.
    std::vector<DispatchUsage*> dispatches;

    // Appends `d` and takes one reference on it (trace under 0x200000020).
    void addDispatchUsage(DispatchUsage* d);
    // The latest dispatch, or null.
    DispatchUsage* lastDispatch() const { return dispatches.empty() ? nullptr : dispatches.back(); }

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<MachineUsage>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};
