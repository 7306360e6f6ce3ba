#pragma once
// The bodies of the resource manager's interface: the registrations of outside schedulers
// (202 RegisterScheduler, 210 SchedulerRegistrationCmd), the scheduler daemons' job events
// (203 RmApiEvent) and the queries of the commands (31 Query, 32 QueryMachines, 207
// QueryRegions). A body begins after the transaction's header; its sender closes the record.
//
// A body that carries model objects (jobs, steps, the commands' parameter objects, the
// query answers' records) holds one reference on each and leaves each object to its own
// routing; the body writes what travels around the objects and checks their type tags.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// The most entries a decoder takes in these lists.
constexpr int kMaxRegistrations = 65536;  // registrations in one list
constexpr int kMaxEventJobs = 1000000;    // jobs in one all-jobs event
constexpr int kMaxEventMachines = 65536;  // machines in one machine event
constexpr int kMaxEventSteps = 65536;     // step ids in one job-id change

// One reference on an object that a body carries.
class Held {
public:
    Held() = default;
    explicit Held(Context* c);
    Held(const Held& o) : Held(o.c_) {}
    Held(Held&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    Held& operator=(Held o) noexcept {
        std::swap(c_, o.c_);
        return *this;
    }
    ~Held();
    Context* get() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }

private:
    Context* c_ = nullptr;
};

// The kinds of field these bodies add to those of wire/BodyFields.h.
// How a sender writes an object it holds (it may take the object's locks around the write);
// empty: the object is routed as it is.
using ObjectWriter = std::function<int(BvStream&, Context*)>;

// A held object: written as its element; read as a new object that must be of `type`.
struct HeldObject {
    Held& held;
    int type;
    const char* what;
    const ObjectWriter* write = nullptr;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s);
};

// The object the receiver gave before decoding, read in place (the element on the wire must
// be of its type); written as its element.
struct HeldInto {
    const Held& held;
    const char* what;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s);
};

// One held object, the first of a list, without a count: the list must hold it to be written;
// decoding adds it to the list.
struct FirstHeld {
    std::vector<Held>& list;
    int type;
    const char* what;
    const ObjectWriter* write = nullptr;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s);
};

// Held objects after their count: each a HeldObject. Decoding with `kept`, each object's
// element (its tag and body) is also kept there as the bytes it was read from, in order.
struct HeldItems {
    int type;
    const char* what;
    const ObjectWriter* write = nullptr;
    std::vector<std::string>* kept = nullptr;
    bool operator()(BvStream& s, Held& h) const;
};

// An outside scheduler's registration (object type 186) in its fast-path form: id, host
// name, port, registration time, event-queue flag. The resource manager's own registration
// has an empty id.
struct SchedulerRegistration {
    enum { TYPE = 186 };
    string id;
    string hostname;
    int port = 0;
    int registrationTime = 0;
    int enabled = 1;

    // The fields in wire order, for both directions.
    auto fields() { return std::tie(id, hostname, port, registrationTime, enabled); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const SchedulerRegistration& o) const {
        return id == o.id && hostname == o.hostname && port == o.port &&
               registrationTime == o.registrationTime && enabled == o.enabled;
    }
};

// Registrations as an object list in its fast-path form: the locate word, the owner word
// and the merge mode (XDR ints; the merge mode 0, 1 or 2); per registration its key (the
// integer element 0), its type (XDR int, 186 only) and its fast-path fields; then the end
// marker, the string element ".end of context list.". At most kMaxRegistrations. Transaction
// 210 carries it, and so does the resource manager's file "scheduler_registrations" after
// its version.
struct SchedulerRegistrationList {
    int locate = 0;
    int owner = 0;
    int merge = 1;
    std::vector<SchedulerRegistration> registrations;

    // The registrations of the list, each after its key and type, closed by the end marker.
    struct Entries {
        std::vector<SchedulerRegistration>& registrations;
        int width() const { return 1; }
        Routed routeAsField(BvStream& s);
    };
    // The fields in wire order, for both directions; a decoder refuses a merge mode outside
    // the three. A decoder that fails keeps in `registrations` what it read before the fault.
    auto fields() { return fieldList(locate, owner, merge, check([this] { return mergeValid(); }), Entries{registrations}); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        registrations.clear();
        return decodeAllFields(*this, s);
    }
    bool mergeValid() const;
    bool operator==(const SchedulerRegistrationList& o) const {
        return locate == o.locate && owner == o.owner && merge == o.merge && registrations == o.registrations;
    }
};

// 210 SchedulerRegistrationCmd, from the resource manager to a scheduler daemon: the list,
// then the action (XDR int). No answer. An action outside the three is the receiver's to
// log and ignore.
struct SchedulerRegistrationCmd {
    enum { REPLACE = 0, ADD = 1, REMOVE = 2 };
    SchedulerRegistrationList list;
    int action = ADD;
    // Set by decode once the whole list was read (a later failure is the action's).
    bool listRead = false;

    // The fields in wire order, for both directions.
    auto fields() { return std::tie(list, action); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        Routed r = routeFieldList(s, fields());
        listRead = r.n >= 1;
        return r.whole;
    }
    bool operator==(const SchedulerRegistrationCmd& o) const { return list == o.list && action == o.action; }
};

// 202 RegisterScheduler, from an outside scheduler: the command's parameter object routed
// whole (a CmdParms: the requesting user, the user's id and, in the flag word, 0 to register
// or another value to unregister), then the registration in its fast-path form. The
// receiver gives `parms` the object to read into before decoding; an element of another
// type is refused.
struct RegisterSchedulerRequest {
    Held parms;
    SchedulerRegistration registration;
    // Set by decode once the parameters were read (a later failure is the registration's).
    bool parmsRead = false;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(HeldInto{parms, "the parameters of a registration"}, registration); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        Routed r = routeFieldList(s, fields());
        parmsRead = r.n >= 1;
        return r.whole;
    }
};

// The answer of 202 (0 done, 1 the user is not valid on the host, 2 not an administrator,
// 3 not registered) and of 203 (0, once the event was read): one XDR int.
struct RmReply {
    int value = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(value); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// 203 RmApiEvent: an event of a registered process (the scheduler daemons' job events, which
// the resource manager receives too since it is registered with them; the resource manager's
// machine and manager events, which it sends to the processes registered with it). The event's
// object type (XDR int), its event type (XDR int), its addressee (string, the registration it
// is for; empty for all), then by object type:
//   187 add job           the job (element)
//   188 delete job        the job's global name (string: job id, "@", scheduler host)
//   189 state change      the step id (string), the new state, the completion time, the exit
//                         status and the step's flag word (XDR ints)
//   190 machine config    a count (XDR int, at most kMaxEventMachines), then each machine
//   191 machine update    (element); one machine, or every machine for the all-machines event
//   198 all machines
//   206 machine adapters
//   192 machine down      the machine's name (string)
//   195 job manager up    the scheduler daemon's machine name (string)
//   196 job manager down  the same
//   193, 194              the resource manager up, down: nothing
//   197 all jobs          the count (XDR int, at most kMaxEventJobs), then each job (element)
//   203 update step       the step (element)
//   204 job id changed    the old job id, the new job id, the new scheduler host (strings),
//                         then the old and the new step ids (each a count, at most
//                         kMaxEventSteps, and the strings)
// Any other object type carries nothing more that is read. The objects must have the job's,
// the step's and the machine's type tags.
struct RmApiEvent {
    enum { ADD_JOB = 187, DELETE_JOB = 188, STATE_CHANGE = 189, MACHINE_CONFIG = 190, MACHINE_UPDATE = 191,
           MACHINE_DOWN = 192, RESOURCE_MGR_UP = 193, RESOURCE_MGR_DOWN = 194, JOB_MGR_UP = 195,
           JOB_MGR_DOWN = 196, ALL_JOBS = 197, ALL_MACHINES = 198, UPDATE_STEP = 203, JOB_ID_CHANGED = 204,
           MACHINE_UPDATE_ADAPTER = 206 };
    // The event type that goes with an object type; -1 for one that is not an event here.
    static int eventTypeOf(int objectType);
    // The event's name in the logs ("BVR_MACHINE_DOWN_EVENT", ...); "" for the step update,
    // which has none, and for an object type that is no event.
    static const char* eventName(int objectType);
    // Whether the object type's event carries machines.
    static bool carriesMachines(int objectType);

    struct StateChange {
        string stepId;
        int state = 0;
        int completionTime = 0;
        int exitStatus = 0;
        // The step's flag word as the sender holds it after the change: its hold bits say
        // which hold a Hold is, and that a step back in Idle holds none.
        int flags = 0;
        // The fields in wire order, for both directions.
        auto fields() { return std::tie(stepId, state, completionTime, exitStatus, flags); }
        int encode(BvStream& s) const { return encodeFields(*this, s); }
        int decode(BvStream& s) { return decodeAllFields(*this, s); }
        bool operator==(const StateChange& o) const {
            return stepId == o.stepId && state == o.state && completionTime == o.completionTime &&
                   exitStatus == o.exitStatus && flags == o.flags;
        }
    };

    int objectType = 0;
    int eventType = 0;
    string addressee;
    std::vector<Held> jobs;  // 187: the one job; 197: every job
    Held step;               // 203
    string jobId;            // 188: the job's global name; 204: the old job id
    string newJobId;         // 204
    string newJobMgr;        // 204
    std::vector<string> oldStepIds, newStepIds;  // 204
    string machineName;      // 192, 195, 196
    std::vector<Held> machines;  // 190, 191, 198, 206
    StateChange change;      // 189
    // Set by decode once the object type was read.
    bool typeRead = false;
    // How the sender writes each job, step and machine (it may hold the object's locks around
    // the write); by default the object is routed as it is.
    ObjectWriter writeObject;
    // Decoding: when set, the jobs of an all-jobs event are also kept here, each as the bytes
    // of its element (tag and body), in the order of `jobs`.
    std::vector<std::string>* jobBytes = nullptr;
    // Decoding: called when the object type says that a whole job list follows, before its
    // jobs are read (a reader may prepare for the many objects they make).
    std::function<void()> beforeJobList;

    // An event of the object type, with its event type.
    static RmApiEvent of(int objectType);
    // The fields in wire order, for both directions: what follows the addressee is the
    // object type's.
    auto fields() {
        auto is = [this](int type) { return [this, type] { return objectType == type; }; };
        return fieldList(
            objectType, eventType, addressee,
            when([this] { return carriesMachines(objectType); },
                 counted(machines, kMaxEventMachines, "the machines of an event",
                         HeldItems{BV_TYPE_MACHINE, "a machine of an event", &writeObject})),
            when(is(ADD_JOB), FirstHeld{jobs, BV_TYPE_JOB, "the job of an event", &writeObject}),
            when(is(DELETE_JOB), jobId), when(is(STATE_CHANGE), change),
            when([this] { return objectType == MACHINE_DOWN || objectType == JOB_MGR_UP || objectType == JOB_MGR_DOWN; },
                 machineName),
            when(is(ALL_JOBS),
                 check([this] {
                     if (beforeJobList) beforeJobList();
                     return true;
                 }),
                 counted(jobs, kMaxEventJobs, "the jobs of an all-jobs event",
                                       HeldItems{BV_TYPE_JOB, "a job of an all-jobs event", &writeObject, jobBytes})),
            when(is(UPDATE_STEP), HeldObject{step, BV_TYPE_STEP, "the step of an event", &writeObject}),
            when(is(JOB_ID_CHANGED), jobId, newJobId, newJobMgr,
                 counted(oldStepIds, kMaxEventSteps, "the old step ids"),
                 counted(newStepIds, kMaxEventSteps, "the new step ids")));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        typeRead = false;
        jobs.clear();
        if (jobBytes) jobBytes->clear();
        machines.clear();
        step = Held();
        Routed r = routeFieldList(s, fields());
        typeRead = r.n >= 1;
        return r.whole;
    }
};

// The event classes, each an RmApiEvent of its object type with its event type.
template <int OBJECT_TYPE>
struct RmEventOf : RmApiEvent {
    enum { TYPE = OBJECT_TYPE };
    RmEventOf() : RmApiEvent(of(OBJECT_TYPE)) {}
};
using AddJobRmEvent = RmEventOf<RmApiEvent::ADD_JOB>;
using DeleteJobRmEvent = RmEventOf<RmApiEvent::DELETE_JOB>;
using JobStateChangeRmEvent = RmEventOf<RmApiEvent::STATE_CHANGE>;
using MachineConfigRmEvent = RmEventOf<RmApiEvent::MACHINE_CONFIG>;
using MachineUpdateRmEvent = RmEventOf<RmApiEvent::MACHINE_UPDATE>;
using MachineDownRmEvent = RmEventOf<RmApiEvent::MACHINE_DOWN>;
using ResourceManagerUpRmEvent = RmEventOf<RmApiEvent::RESOURCE_MGR_UP>;
using ResourceManagerDownRmEvent = RmEventOf<RmApiEvent::RESOURCE_MGR_DOWN>;
using JobMgrUpRmEvent = RmEventOf<RmApiEvent::JOB_MGR_UP>;
using JobMgrDownRmEvent = RmEventOf<RmApiEvent::JOB_MGR_DOWN>;
using AllJobsRmEvent = RmEventOf<RmApiEvent::ALL_JOBS>;
using AllMachinesRmEvent = RmEventOf<RmApiEvent::ALL_MACHINES>;
using UpdateStepRmEvent = RmEventOf<RmApiEvent::UPDATE_STEP>;
using JobIdChangedRmEvent = RmEventOf<RmApiEvent::JOB_ID_CHANGED>;
using MachineUpdateAdapterRmEvent = RmEventOf<RmApiEvent::MACHINE_UPDATE_ADAPTER>;

// 225 EventQueueDisabled, to the resource manager from a sender of events that gave up on a
// registered process: the registration (fast-path form) whose queue it disabled. No answer.
struct EventQueueDisabled {
    SchedulerRegistration registration;
    // The field, for both directions.
    auto fields() { return std::tie(registration); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// 31 Query, 32 QueryMachines, 207 QueryRegions, from a command: the query's parameter object
// routed whole (a QueryParms: the requester, the flag word and the selection lists). The
// receiver gives `parms` the object to read into before decoding; an element of another type
// is refused.
struct QueryRequest {
    Held parms;
    // The field, for both directions.
    auto fields() { return fieldList(HeldInto{parms, "the parameters of a query"}); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// The answer of a query: the records, each an element of the query's record type (31 jobs,
// 32 machines, 207 regions) in its own routing, no count before them; then an integer
// element, 1 when the requester is an administrator and 0 otherwise. A sender may write the
// records one by one (encodeRecord, encodeEnd) and still end the answer when one failed.
struct QueryAnswer {
    explicit QueryAnswer(int type = 0) : recordType(type) {}
    int recordType;
    std::vector<Held> records;
    int admin = 0;
    // When set, each record is given to it as it is read instead of being kept in `records`
    // (a listing of many records then holds one at a time); 0 from it ends the decode.
    std::function<int(Context*)> onRecord;

    // What a listing streams: each record as it is written, then the closing integer.
    static int encodeRecord(BvStream& s, Context* record);
    static int encodeEnd(BvStream& s, int admin);
    // The records and the closing integer of the administrator flag as one field, for both
    // directions; a decode refuses an element that is neither a record of the type nor the
    // closing integer.
    struct Records {
        QueryAnswer& answer;
        int width() const { return 1; }
        Routed routeAsField(BvStream& s);
    };
    auto fields() { return fieldList(Records{*this}); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

}  // namespace wire
}  // namespace brev
