#pragma once
// A job step: its identifier and number, its state (`Step::state_code`), its type and flags,
// its dispatch, start and completion times, the machines the central manager gave it with
// each machine's `Status`, its nodes (tasks, task instances), its usage per machine, and the
// header code every program shares: the step lock, the messages text under its own lock and
// the labelled reference count with "+REF(STEP)"/"-REF(STEP)" traces.
//
// A program makes decoded steps its own subclass by setting `Step::_allocFcn` (the scheduler
// daemon's SqStep, the execution daemon's StartdStep).
#include <iosfwd>
#include <vector>

#include "containers/UiList.h"
#include "core/String.h"
#include "model/DispatchUsage.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"
#include "model/JobStep.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/StepResources.h"
#include "thread/Semaphore.h"

class BvMachine;
class BvStream;
class FairShareHashtable;

// One machine of a step with its per-machine status. The step holds one reference on each.
struct StepMachine {
    BvMachine* machine = nullptr;
    Status* status = nullptr;
};

class Step : public JobStep {
public:
    // Step states, shared by every program (the per-machine codes are Status::state_code).
    enum state_code {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETE_PENDING = 4,
        REJECT_PENDING = 5,
        REMOVE_PENDING = 6,
        VACATE_PENDING = 7,
        COMPLETED = 8,
        REJECTED = 9,
        REMOVED = 10,
        VACATED = 11,
        CANCELED = 12,
        NOT_RUN = 13,
        TERMINATED = 14,
        IDLE_AGAIN = 15,          // shown like Idle
        SUBMISSION_ERROR = 16,
        HOLD = 17,
        DEFERRED = 18,
        NOT_QUEUED = 19,
        PREEMPTED = 20,
        PREEMPT_PENDING = 21,
        RESUME_PENDING = 22,
    };
    // Step types.
    enum { STEP_SERIAL = 0, STEP_PARALLEL = 1, STEP_PVM = 2, STEP_NQS = 3 };

    Step();
    ~Step() override;
    int sub_type() const override { return BV_TYPE_STEP; }
    const char* type_name() const override { return "Step"; }

    // "Idle", "Pending", ..., "Resume Pending"; 15 is shown as "Idle"; "Unknown" otherwise.
    static const char* stateName(int s);
    const char* stateName() const { return stateName(_state); }
    // The step as a block of "name: value" lines, for the daemons' dumps.
    virtual std::ostream& printMe(std::ostream& os);
    state_code state() const { return _state; }
    // Whether the step holds or is about to hold machines, or is leaving them: Pending,
    // Starting, Running, Complete Pending, Reject Pending, Remove Pending, Vacate Pending,
    // Preempted, Preempt Pending and Resume Pending. A job with such a step may not be deleted.
    static bool isRunningLike(int state);
    bool isRunningLike() const { return isRunningLike(_state); }
    void state(state_code s) { _state = s; }

    // Sets the step number and builds the identifier from the job's submitting host and job
    // number ("host.job.step"); `createId` rebuilds it after the job changed.
    void number(int n);
    int number() const { return _number; }
    virtual void createId();
    void id(const string& text) { _id = text; }
    using JobStep::id;
    void resmgrid(const string& text) { _resmgrid = text; }
    using JobStep::resmgrid;

    string name;              // the step name of the job description
    int stepType = STEP_SERIAL;
    int flags = 0;
    int dispatchTime = 0;     // seconds since the epoch; 0 = not dispatched
    int startTime = 0;
    int completionTime = 0;
    int completionCode = 0;   // wait status
    int jobKey = -1;
    int hicFanout = 0;        // fan-out of the tree of the last hierarchical message
    int adapter_preemptable = 0;
    int numberOfNetworks = 0;  // networks of the parallel environment (set by the execution daemon)
    // Checkpoint fields.
    int checkpointing = 0;    // 1 while a checkpoint is pending or running
    int ckptStartTime = 0;
    int ckptPort = -1;
    int lastCkptTime = 0;     // start of the last checkpoint that succeeded
    int ckptType = 0;    // the type of the order being carried out (0: none)
    string ckptHost;          // the host that asked for the running checkpoint
    string snapwellJobId;
    string pexaHost;
    // Reservation binding: the reservation the step is bound to, the marker of a step
    // submitted for a reservation to be made from it ("MAKERES"), how it was bound (4, or 8),
    // and, on a job's first step, 1 when the job runs again at each occurrence of a recurring
    // reservation. None of them travels while it is empty or 0.
    string reservationId;
    string reservationMarker;
    // What the job description says of the step for its listing: a comment, the dependency
    // on other steps and the task geometry. None of them travels while it is empty.
    string comment;
    string dependency;
    string taskGeometry;
    // Set by the scheduler daemon when the step comes back to Idle rejected: how often, by
    // which machine last and why, for its listing. Cleared when the step runs; absent when empty.
    string rejectReason;
    int bindingMethod = 0;
    int recurring = 0;
    // Set by the central manager: the priority, the preemption (the step preempted for, and
    // when) and the hold times (seconds since the epoch); the hold bits are in `flags`.
    int priority = 0;
    string preemptingStepId;
    int preemptStartTime = 0;
    // 0: the step may not be preempted (a job modification sets it). Travels only when 0.
    int preemptable = 1;
    int userHoldTime = 0;
    int lastHoldTime = 0;
    int lastSystemHoldTime = 0;
    // A hold bit of the flag word is set (0x2, 0x8, 0x10 user hold, 0x8000).
    static bool heldFlags(int f) { return (f & (0x2 | 0x8 | 0x10 | 0x8000)) != 0; }
    // Set by the central manager's modify requests: the integer setting of modify kind 7 with
    // its previous value, and the class stanza's NICE.
    int modifyInt = 0;
    int modifyIntPrev = 0;
    int classNice = 0;
    // Set by an external scheduler's start: a data-staging step, the Deepgrid partition and
    // the networks the step uses.
    int dataStaging = 0;
    string partitionId;
    std::vector<BvNetworkUsage> networkUsages;
    // The steps this one preempts: their adapter resources serve it on the machines it
    // shares with them.
    std::vector<string> preemptedSteps;

    // --- placement by an external scheduler (model/StepPlacement.cpp) ----------------------
    // Puts the step's nodes aside; the node list is then rebuilt from a placement. The nodes
    // put aside stay alive (patterns may point into them) until the next saveNodes or the
    // step's end.
    void saveNodes();
    // Appends and returns a new node made after `patternNode` (name, requirements,
    // preferences, resources; one machine asked for) with one plain task made after
    // `patternTask` (its variables and resources) of `count` instances with the given task
    // identifiers (none when null).
    Node* expandStep(int minimum, int count, Node* patternNode, Task* patternTask, const std::vector<int>* taskIds);
    // The step's machine list from its nodes' machines, in node order.
    void refreshMachineList();
    // Makes every task's instances on each machine of its node: the master task one on its
    // node's first machine, the other tasks their instance count on each machine, each with
    // the next task identifier and its CPU set of that machine's usage.
    void addTaskInstances();

    // --- machines ------------------------------------------------------------------------
    // Appends a machine with its status (both referenced). A machine already present gets
    // the new status. A null status gets a new one (code 0).
    Status* addMachine(BvMachine* m, Status* s = nullptr);
    // Removes every machine (dropping both references).
    void clearMachines();
    int machineCount() const { return static_cast<int>(_machines.size()); }
    BvMachine* machineAt(int i) const;
    Status* statusAt(int i) const;
    // The index of a machine (Machine::nameCompare), or -1.
    int machineIndex(const BvMachine* m) const;
    int machineIndex(const string& name) const;
    // The status of a machine in the step's list, or null when the machine is not in it.
    Status* findStatus(const BvMachine* m) const;
    Status* findStatus(const string& name) const;
    const std::vector<StepMachine>& machines() const { return _machines; }
    // The first machine, or null.
    BvMachine* getFirstMachine() const { return machineAt(0); }

    // --- nodes ----------------------------------------------------------------------------
    UiList<Node>& nodes() { return _nodes; }
    const UiList<Node>& nodes() const { return _nodes; }
    Node* addNode(Node* n);  // takes ownership
    // The master task (type 1) of the step's nodes, or null.
    virtual Task* masterTask() const;
    // Task instances of the step that are not of a master task.
    virtual int initiatorCount() const;
    int taskInstanceCount() const;

    // --- SMT ------------------------------------------------------------------------------
    // The SMT state a machine last reported with its status of the step (the Status's SMT
    // value); -1 for a machine that reported none. Kept by the scheduler daemon.
    void updateSmtStatus(const string& machine, int smt);
    int smtStatus(const string& machine) const;

    // --- usage ----------------------------------------------------------------------------
    // A new fair-share table (the caller's) with the CPU time the step's job used, under its
    // owner and its group; `lastRunOnly` takes only the latest dispatch on each machine. Null
    // when the step has no job or no owner.
    FairShareHashtable* getFairShareData(const char* label, int lastRunOnly) const;
    // The usage record of a machine, created when the step has none for it (never null).
    MachineUsage* findMachineUsage(const BvMachine* m);
    MachineUsage* findMachineUsage(const string& machineName);
    const std::vector<MachineUsage*>& machineUsages() const { return _usages; }

    // What the scheduler daemon's subclass gives: forget a dispatch's machines and build the
    // machine list. The base forgets the machines (statuses included) and does nothing else.
    virtual void removeDispatchData();
    virtual void generateMachineList() {}

    // --- header code shared by every program ------------------------------------------------
    // Step lock: write, read, release. A stream whose writer cleared recordLocks (the
    // history file, which holds the job it appends) takes no lock; a null step is logged.
    static void contextLock(Step* step, BvStream* s, const char* fn, int line);
    static void contextReadLock(Step* step, BvStream* s, const char* fn, int line);
    static void contextUnLock(Step* step, BvStream* s, const char* fn, int line);
    void contextLock(BvStream* s) override { contextLock(this, s, "Step::contextLock", __LINE__); }
    void contextReadLock(BvStream* s) override { contextReadLock(this, s, "Step::contextReadLock", __LINE__); }
    void contextUnLock(BvStream* s) override { contextUnLock(this, s, "Step::contextUnLock", __LINE__); }
    Semaphore& stepLock() { return _stepLock; }

    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    string& getMessages(string& out);
    void messages(const string& text);
    void clearMessages();

    void addSucc(Step* s) override;
    void removeSucc(Step* s) override;

    // Allocation hook: when set, every step the library creates is made by it.
    static Step* (*_allocFcn)();
    static Step* createNew();

    // The fields a program's own subclass keeps beyond the table's, written after them on the
    // streams that carry them (the job queue's record of the step's state among them); the
    // base has none.
    virtual int encodeOwnFields(BvStream&) { return 1; }

    // The step's fields, in the order of its form by specification.
    static const brev::FieldTable<Step>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

protected:
    state_code _state = IDLE;
    std::vector<StepMachine> _machines;
    UiList<Node> _nodes;
    std::vector<MachineUsage*> _usages;

private:
    std::vector<Node*> _savedNodes;
    std::vector<std::pair<string, int>> _smtStates;
    Semaphore _stepLock;
    Semaphore _messagesLock;
    string _messages;
};
