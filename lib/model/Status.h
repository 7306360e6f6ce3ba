#pragma once
// The status of a step on one machine: its per-machine state code, the code before the last
// change, messages with a level, the exit status, the start time and the usage (the job's and
// the starter's totals and the dispatch usage of the current dispatch).
//
// The per-machine codes (`Status::state_code`) are their own numbering, apart from the step
// states (`Step::state_code`); the table in Status.cpp is the one list of their names.
#include <vector>

#include "core/String.h"
#include "wire/Context.h"
#include "model/DispatchUsage.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"

class StatusFile;

class Status : public Context {
public:
    enum state_code {
        STATE_IDLE = 0,              // no status: the value after a reset
        STATE_PENDING = 1,           // dispatched to the machine
        STATE_READY = 2,             // set up, tasks ready to run
        STATE_SOME_RUNNING = 3,      // some task instances started, not all running
        STATE_RUNNING = 4,           // all task instances running
        STATE_SUSPENDED = 5,
        STATE_COMPLETE_PENDING = 6,
        STATE_REJECT_PENDING = 7,
        STATE_REMOVE_PENDING = 8,
        STATE_VACATE_PENDING = 9,
        STATE_CANCELED = 10,
        STATE_COMPLETED = 11,        // the master task ended (also after a complete order)
        STATE_REJECTED = 12,
        STATE_REMOVED = 13,          // removed or killed
        STATE_VACATED = 14,
        STATE_BACK_TO_IDLE = 15,     // vacated: the step goes back to Idle from the machine
        STATE_TERMINATED = 16,       // another ordered termination
        STATE_NONE = 17,             // no status for the machine
        STATE_PREEMPTED = 18,
        STATE_PREEMPT_PENDING = 19,
        STATE_RESUME_PENDING = 20,
    };
    enum msg_level_code { MSG_INFO = 1, MSG_ERROR = 2 };

    Status();
    explicit Status(state_code code);
    ~Status() override;
    int sub_type() const override { return BV_TYPE_STATUS; }
    const char* type_name() const override { return "Status"; }

    // Name of a code ("RUNNING"); "UNKNOWN" for a code outside the table.
    static const char* stateName(state_code code);
    static const char* stateName(int code) { return stateName(static_cast<state_code>(code)); }
    const char* stateName() const { return stateName(_state); }

    state_code state() const { return _state; }
    state_code prevState() const { return _prevState; }
    // Sets the code (the old one becomes the previous code) and, when a status file is
    // attached, records it there. Returns 0, or 2 when the status file could not be written.
    int state(state_code code);
    // Live codes are 1 to 5, 8 and 10 (an order to end the step is on its way) and 18 to 20;
    // all others are terminal.
    static bool isTerminated(int code);
    bool isTerminated() const { return isTerminated(_state); }
    // Ready or running (2 to 4): a preempt order may stop the step.
    bool isPreemptable() const;

    void setMessage(const string& text, msg_level_code level = MSG_INFO);
    const std::vector<string>& messages() const { return _messages; }
    const std::vector<int>& messageLevels() const { return _levels; }
    // The messages joined by newlines.
    string messageText() const;
    void clearMessages();

    int exitStatus = 0;       // wait status of the step on the machine
    int smtState = 0;
    Rusage jobUsage;          // the job's processes
    Rusage starterUsage;      // the starter itself
    // Pending-update flag of the scheduler daemon's recovery (not routed).
    int pendingUpdate = 0;

    int startTime() const { return _startTime; }
    // Records the start time (and in the status file when attached); 2 on a write error.
    int startTime(int t);

    // The dispatch usage of the current dispatch; attaching takes a reference and drops the
    // previous one.
    DispatchUsage* dispatchUsage() const { return _dispatchUsage; }
    void dispatchUsage(DispatchUsage* d);

    // The step's status file, set by the caller (not owned).
    void statusFile(StatusFile* f) { _statusFile = f; }
    StatusFile* statusFile() const { return _statusFile; }
    // Reads the state and start time back from the attached status file; 0 when read.
    int restoreStatus();
    // Status-file records of the state code and the start time.
    enum { STATUS_RECORD_STATE = 1, STATUS_RECORD_START_TIME = 4 };
    // How a status record reaches the status file: save(file, record, &int) and
    // restore(file, record, &int) answer 0 on success (the status-file class installs them).
    static int (*saveRecord)(StatusFile* f, int record, const int* value);
    static int (*restoreRecord)(StatusFile* f, int record, int* value);

    // Applies a status report to the stored status of that machine: the reported code (the
    // stored one becomes the previous code), messages, exit status, SMT state, usage and,
    // when the report has a start time, the start time. The report's dispatch usage is copied
    // into the stored status's own record (so that every holder of that record sees it), or
    // attached as a copy when the stored status has none.
    static void update(Status* stored, Status* reported);
    // Records a vacate (event "vacate", now) in the dispatch usage, when there is one.
    void addVacateEvent();

    // Copies code, previous code, messages, exit status, start time, usage and a copy of
    // the dispatch usage. The status file pointer and the reference count are not copied.
    Status& operator=(const Status& other);
    Status(const Status& other);

    // The status's fields, in the order of its form by specification.
    static const brev::FieldTable<Status>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override;
    // As an attribute of an object list (a machine's status) the status travels as the same
    // fields by specification, closed by the end id.
    int routeFastPath(BvStream& s) override;

private:
    state_code _state = STATE_IDLE;
    state_code _prevState = STATE_IDLE;
    int _startTime = 0;
    std::vector<string> _messages;
    std::vector<int> _levels;
    DispatchUsage* _dispatchUsage = nullptr;
    StatusFile* _statusFile = nullptr;
};
