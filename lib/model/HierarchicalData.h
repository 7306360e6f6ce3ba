#pragma once
#include <optional>
// The payloads of hierarchical messages (transaction 103, see HierarchicalCommunique.h):
// `JobStartOrder` (start a step, 149), `HierJobCmd` (a job command for a step, 150) and
// `HierMasterPort` (the master port of a parallel step, 151). Each is a `HierarchicalData`:
// a context that also keeps the machines where delivery failed, with an error code each.
//
// On every machine the message reaches, the library decodes the payload (through the class's
// allocation hook, so a program gets its own subclass) and calls its `deliver` once; the
// deliverer sets the result word and releases the semaphore it was given when its local work
// is over. A result word other than the payload's `okStatus()` counts as a failure on that
// machine; failures go back to the message's originator, where `reportFailure` runs on the
// decoded payload (see docs/protocol.md for the codes).
#include <string>
#include <unordered_set>
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class HierarchicalCommunique;
class Job;
class Semaphore;

// Error codes of the tree itself (bit 0x40 set); payload result words never carry 0x40.
enum {
    HIC_TREE_FAILURE = 0x40,
    HIC_SEND_FAILED = 0x44,   // the message could not be sent to this machine
    HIC_NOT_REACHED = 0x64,   // not sent: a machine above it in the tree could not be reached
};

// The machines one hop of a message is for: its receiver and every machine below it in the
// tree (the receiver's destination list). Names compare as machine names do (a short name
// matches the same name with its domain).
class HicSubtree {
public:
    explicit HicSubtree(const std::vector<string>& machines);
    bool contains(const string& machine) const;
    int size() const { return _count; }
    // The hop's receiver (the list's first name).
    const string& receiver() const { return _receiver; }

private:
    // Lowered: every name; the first labels of the names with a domain; the names without.
    std::unordered_set<std::string> _names, _labels, _short;
    string _receiver;
    int _count = 0;
};

class HierarchicalData : public Context {
public:
    HierarchicalData();
    ~HierarchicalData() override;

    virtual void destroy() {}
    // Runs on the originator for a payload that came back with failures. Default: nothing.
    virtual void reportFailure() {}
    // The process the payload belongs to here: the one that made it, or the one whose failure
    // handler received it back (the handler's `arg`); null when none was set.
    void* owner() const { return _owner; }
    void owner(void* process) { _owner = process; }
    // On the originator: the machine whose failure report (102) brought the payload back,
    // taken from the report's connection ("" when that connection named no machine).
    // reportedByPeer() is false for failures the originator found itself.
    const string& reporter() const { return _reporter; }
    void reporter(const string& machine) {
        _reporter = machine;
        _reportedByPeer = true;
    }
    bool reportedByPeer() const { return _reportedByPeer; }
    // Local delivery. Default: nothing to do here; release `done` and leave `status` as it is.
    virtual void deliver(Semaphore* done, int& status, HierarchicalCommunique& hc);
    using Context::enableRoute;
    virtual int enableRoute(Element*) { return 1; }
    // What the payload carries on one hop of the tree, to the machines of `hop`; the sender
    // asks it for each element it writes. Default: as enableRoute(Element*).
    virtual int enableRoute(Element* e, const HicSubtree& hop) {
        (void)hop;
        return enableRoute(e);
    }
    // The result word that means "delivered" (the word is set to it before deliver).
    virtual int okStatus() const { return 3; }

    // Failed machines, in the order they were recorded.
    int errorCount() const { return static_cast<int>(_errorMachines.size()); }
    // 1 when the entry exists (name and code set), 0 otherwise.
    int getErrorMachine(int index, string& machine, int& code) const;
    void addErrorMachine(const string& machine, int code);
    void clearErrors();
    // The text of an error code.
    static string& hicErrorString(int code, string& text);

    // Set when the payload goes back to its originator in a failure report: what the
    // originator built it with (a start order's job) stays out of the report.
    bool toOriginator() const { return _toOriginator; }
    void toOriginator(bool on) { _toOriginator = on; }

    // The number of the message that carried the payload (set by the sender).
    int number() const { return _number; }
    void number(int n) { _number = n; }

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<HierarchicalData>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

protected:
    std::vector<string> _errorMachines;
    std::vector<int> _errorCodes;
    int _number = 0;
    void* _owner = nullptr;
    string _reporter;
    bool _reportedByPeer = false;
    bool _toOriginator = false;
};

// A start order: the step's whole job, the step identifier and an integer of the builder.
class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int flag = 1);
    ~JobStartOrder() override;
    int sub_type() const override { return BV_TYPE_JOB_START_ORDER; }
    const char* type_name() const override { return "JobStartOrder"; }
    int okStatus() const override { return 1; }
    // On a hop of the tree the order carries of the job's machines (records and statuses)
    // those of the hop's machines, and of its nodes those that use one of them (or none at
    // all); everything else of the job goes whole. Every machine keeps of an order its own
    // machine and the nodes that use it, and finds its children in the message's list, so
    // the machines of other subtrees are of no use below this hop.
    using HierarchicalData::enableRoute;
    int enableRoute(Element* e, const HicSubtree& hop) override;

    // Drops the reference on the attached job (label "void JobStartOrder::setJob(Job*)") and
    // holds one on the new job (when not null).
    void setJob(Job* j);
    Job* job() const { return _job; }
    string stepId;
    int flag;
    // The two buffers of one cluster's part of a scale-across step, which that cluster's
    // central manager made for its execution daemons: each travels (as its id and the bytes,
    // no element around them) only when present.
    std::optional<string> scaleAcrossJobMap;   // 111004
    std::optional<string> scaleAcrossCredMap;  // 111005

    // Allocation hook for decoded orders (called with the order's integer).
    static JobStartOrder* (*_allocFcn)(int);
    static JobStartOrder* createNew(int flag);

    // The fields after those of every payload, in the order of the form by specification.
    static const brev::FieldTable<JobStartOrder>& fields();
    using Glue = brev::FieldsAfter<JobStartOrder, HierarchicalData>;
    int encode(BvStream& s) override { return Glue::encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return Glue::decode(*this, id, s); }
    Element* fetch(BV_Specification id) override { return Glue::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Glue::insert(*this, id, e); }

private:
    Job* _job = nullptr;
};

// A job command for one step: the command code is the transaction number of the command
// (89 complete, 53 kill, 56 vacate, 55 verify, 95 preempt, 96 resume, 17 remove files,
// 161 remove step, 215/216 accounting checkpoint start/end, 219 signal).
class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd() = default;
    int sub_type() const override { return BV_TYPE_HIER_JOB_CMD; }
    const char* type_name() const override { return "HierJobCmd"; }

    string stepId;
    int command = 0;
    int dispatchTime = 0;             // of the step the command was made for; 0 = not given
    std::vector<string> failedHosts;  // machines the scheduler daemon counts as failed
    int adapterPreemptable = 0;       // preempt (95) only
    int value = 0;                    // signal value (kill, vacate, signal)
    int valueGiven = 0;

    static HierJobCmd* (*_allocFcn)();
    static HierJobCmd* createNew();

    // The fields after those of every payload, in the order of the form by specification.
    static const brev::FieldTable<HierJobCmd>& fields();
    using Glue = brev::FieldsAfter<HierJobCmd, HierarchicalData>;
    int encode(BvStream& s) override { return Glue::encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return Glue::decode(*this, id, s); }
    Element* fetch(BV_Specification id) override { return Glue::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Glue::insert(*this, id, e); }
};

// The master port and host of a parallel step.
class HierMasterPort : public HierarchicalData {
public:
    HierMasterPort() = default;
    int sub_type() const override { return BV_TYPE_HIER_MASTER_PORT; }
    const char* type_name() const override { return "HierMasterPort"; }

    string stepId;
    int port = -1;
    string host;

    static HierMasterPort* (*_allocFcn)();
    static HierMasterPort* createNew();

    // The fields after those of every payload, in the order of the form by specification.
    static const brev::FieldTable<HierMasterPort>& fields();
    using Glue = brev::FieldsAfter<HierMasterPort, HierarchicalData>;
    int encode(BvStream& s) override { return Glue::encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return Glue::decode(*this, id, s); }
    Element* fetch(BV_Specification id) override { return Glue::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Glue::insert(*this, id, e); }
};
