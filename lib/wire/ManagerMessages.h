#pragma once
// The bodies of the reports and notices that travel to and from the managers (central
// manager, resource manager, region manager) and of the submission of a job. Each type is
// used by both ends and by the tests' fake peers; where a body carries a model object routed
// whole (a machine record, a job), the type holds what is routed around it and the object
// keeps its own routing.
//
// Record boundaries stay with the caller: a type writes or reads the fields of one record,
// the caller closes the record (endofrecord) or moves to the next one (skiprecord).
#include <functional>
#include <utility>
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

class Element;

namespace brev {
namespace wire {

// A body without fields: nothing follows the header in its record.
struct NoFields {
    int encode(BvStream&) const { return 1; }
    int decode(BvStream&) { return 1; }
    bool operator==(const NoFields&) const = default;
};

// ---------------------------------------------------------------- StartdInfo (20)

// One attribute of a machine report: its attribute id, the kind of its value, the value.
struct MachineValue {
    enum Kind { Number = 0, Real = 1, Text = 2, Bytes = 3 };
    int id = 0;
    int kind = Number;
    long long number = 0;  // kind Number (a 64-bit int)
    double real = 0;       // kind Real (a double)
    string text;           // kind Text (a string); kind Bytes (an opaque byte string: the
                           // encoded form of an object of the machine model)

    static MachineValue ofNumber(int id, long long v);
    static MachineValue ofReal(int id, double v);
    static MachineValue ofText(int id, const string& v);
    static MachineValue ofBytes(int id, const string& v);
    // The fields in wire order, for both directions: the id, the kind (its type tag: a kind
    // outside the four is refused either way) and the value in that kind.
    auto fields() {
        return fieldList(id, kind, checkBothWays([this] { return knownKind(); }), when([this] { return kind == Number; }, number),
                         when([this] { return kind == Real; }, real), when([this] { return kind == Text; }, text),
                         when([this] { return kind == Bytes; }, bytes(text)));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool knownKind() const;
    bool operator==(const MachineValue&) const = default;
};

// A machine group instance as the execution daemon describes its machine: the instance's
// name, its machine group, the software level, and the machine's shape (architecture,
// operating system, processors, real memory in megabytes). Machines of a group that describe
// themselves alike share one instance at the resource manager. Each text is at most
// maxText bytes; processors and memory are not negative.
struct MachineGroupInstanceRecord {
    static constexpr int maxText = 1024;
    string name;
    string group;
    string level;
    string arch;
    string opsys;
    int cpus = 0;
    long long memory = 0;

    // Whether both describe alike machines of one group (the name does not count).
    bool alike(const MachineGroupInstanceRecord& o) const;
    // A decoder's check of one text's length (what names it in the log line).
    struct TextFits {
        const string& v;
        const char* what;
        bool operator()() const;
    };
    // The fields in wire order, for both directions; a decoder checks each text as it is read
    // and the numbers after them.
    auto fields() {
        return fieldList(name, check(TextFits{name, "name"}), group, check(TextFits{group, "machine group"}), level,
                         check(TextFits{level, "level"}), arch, check(TextFits{arch, "architecture"}), opsys,
                         check(TextFits{opsys, "operating system"}), cpus, memory,
                         check([this] { return shapeValid(); }));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool shapeValid() const;
    bool operator==(const MachineGroupInstanceRecord&) const = default;
};

// The execution daemon's report of its machine to the central manager and the resource
// manager: the machine's group instance, then the machine's name, the number of values, then
// each value as its id, its kind and the value in that kind. No answer.
struct MachineReport {
    static constexpr int maxValues = 4096;
    string machine;
    std::vector<MachineValue> values;  // in the order sent (ascending ids)
    MachineGroupInstanceRecord group;  // sent first
    // Set by decode when the group instance could not be read (the rest was not read).
    bool groupRefused = false;

    // The value of an attribute (the last one, should a report carry an id twice); null when
    // the report does not carry it.
    const MachineValue* find(int id) const;
    // The fields in wire order, for both directions.
    auto fields() { return fieldList(group, machine, counted(values, maxValues, "a machine report's values")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        values.clear();
        Routed r = routeFieldList(s, fields());
        groupRefused = r.n == 0 && !r.whole;
        return r.whole;
    }
    bool operator==(const MachineReport&) const = default;
};

// ---------------------------------------------------------------- one machine record

// A body that is one counted byte string holding a record of its own, in which a machine
// record travels as one element, routed as it is routed to the receiver.
struct MachineRecordReport {
    std::vector<char> record;  // the inner record, record marks included

    // Reads the inner record's element into `machine`, which must be of the element's type.
    int read(Element& machine) const;
    // The fields in wire order, for both directions.
    auto fields() { return fieldList(bytes(record)); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        record.clear();
        return decodeAllFields(*this, s);
    }
    bool operator==(const MachineRecordReport&) const = default;
};

// ---------------------------------------------------------------- SendAllAdapters (120)

// The execution daemon's machine record with its adapters, to the central manager, the
// resource manager or the region manager, routed under the route word from the execution
// daemon to that kind, 120. No answer.
struct AdapterReport : MachineRecordReport {
    // 0 when the element could not be routed.
    int fill(Element* machine, int receiverKind);
    bool operator==(const AdapterReport&) const = default;
};

// ---------------------------------------------------------------- HeartbeatStatus (206)

// The region manager's report of the machines whose heartbeat state changed, to the central
// manager and the resource manager: one counted byte string holding, in XDR, the number of
// machines, then each machine's name and its record (the machine element, routed from the
// region manager to that receiver, 206). Answered with one int (any value is taken).
struct HeartbeatStatusReport {
    static constexpr int maxMachines = 65536;
    std::vector<char> record;

    // The machines in order: each name, then `machine(i, stream)` routes the i-th machine's
    // element. 0 when one could not be routed.
    int fill(const std::vector<string>& names, const std::function<int(size_t i, BvStream& s)>& machine,
             int receiverKind);
    // Reads the count, then for each machine its name and hands the stream to `each`,
    // which reads the machine's element. The count, or -1 when the record does not read.
    int read(const std::function<int(const string& name, BvStream& s)>& each) const;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(bytes(record)); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        record.clear();
        return decodeAllFields(*this, s);
    }
    bool operator==(const HeartbeatStatusReport&) const = default;
};

// ---------------------------------------------------------------- ScheddInfo (19)

// The scheduler daemon's machine record for the central manager and the resource manager,
// routed under the route word from the scheduler daemon to that receiver, 19.
struct ScheddReport : MachineRecordReport {
    // 0 when the element could not be routed.
    int fill(Element* machine, int receiverKind);
    bool operator==(const ScheddReport&) const = default;
};

// The central manager's answer to a scheduler daemon's report: its fair-share interval (0:
// fair share is off). The resource manager does not answer.
struct ScheddReportAnswer {
    int fairShareInterval = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(fairShareInterval); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const ScheddReportAnswer&) const = default;
};

// ---------------------------------------------------------------- CM_Notify (67), RESD_Notify (193), RegMgrNotify (189)

// A master's notice to its local daemons or to another master: the name of the machine that
// now holds the role. No answer.
struct ManagerNotice {
    string manager;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(manager); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const ManagerNotice&) const = default;
};

// A manager's announcement to the master of its own machine (the same numbers): no fields;
// the master knows the sender from the connection.
struct ManagerAnnouncement : NoFields {};

// ---------------------------------------------------------------- RemoteCMContact (226)

// The answer of an inbound scheduler daemon to another cluster's request (226, no fields;
// the sender is known by its certificate): the central manager its cluster has now, "" when
// it knows none. The asking cluster takes the name only when it is one of the central
// managers it has configured for that cluster.
struct RemoteCMContactAnswer {
    string centralManager;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(centralManager); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    int decode(BvStream& s) { return brev::wire::decodeAllFields(*this, s); }
    bool operator==(const RemoteCMContactAnswer&) const = default;
};

// CMtimeout (66), RESDtimeout (192), RegMgrTimeout (197): a local daemon tells the master of
// its machine which manager it could not reach. No answer.
struct ManagerTimeoutReport {
    string manager;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(manager); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const ManagerTimeoutReport&) const = default;
};

// The heartbeats (68, 194, 198), requests (69, 195, 199) and retiring notices (70, 196, 200)
// between the masters of a manager role's candidates: no fields; the receiver knows the
// sender from the connection or the datagram.
struct FailoverSignal : NoFields {};

// RegMgrNotify (189) from a region manager to the resource manager: the region it serves,
// the adapter heartbeat interval (seconds) and the number of heartbeat retries. No answer.
struct RegionManagerNotice {
    string region;
    int interval = 0;
    int retries = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(region, interval, retries); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const RegionManagerNotice&) const = default;
};

// ---------------------------------------------------------------- GetActiveSchedds (14)

// The central manager's answer to its master's request (no fields) for the active scheduler
// daemons: one string element per scheduler machine, then one integer element (the count).
struct ActiveScheddList {
    static constexpr int maxNames = 65536;
    std::vector<string> names;
    // The names as string elements, closed by the integer element of their count.
    struct Names {
        std::vector<string>& names;
        int width() const { return 1; }
        Routed routeAsField(BvStream& s);
    };
    // The field, for both directions.
    auto fields() { return fieldList(Names{names}); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const ActiveScheddList&) const = default;
};

// ---------------------------------------------------------------- ResetCM (22)

// A scheduler daemon asks the central manager or the resource manager to reset what it holds
// of it: no fields. The central manager does not answer; the resource manager answers the
// start of the daemon's job-key range.
struct ResetRequest : NoFields {};

struct JobKeyRange {
    int base = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(base); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const JobKeyRange&) const = default;
};

// ---------------------------------------------------------------- SendAllJobs (25)

// The central manager asks a scheduler daemon for all its jobs: no fields.
struct SendAllJobsRequest : NoFields {};

// The scheduler daemon's answer, in one record: each job as one element (the model routes
// the job), then int 29 and the number of jobs sent, the same bytes as an integer element.
// RemoteSendAllJobs (181) is answered the same way.
struct JobListAnswer {
    static constexpr int maxJobs = BvStream::maxVectorCount;
    // Encoding: the jobs to route. Decoding: the objects read before the count, in order;
    // the caller takes them (disposeElement what it does not keep).
    std::vector<Element*> jobs;
    int count = 0;

    // The jobs as elements, closed by the integer element of the count (at most maxJobs). A
    // decoder that refuses the list lets the jobs it read go.
    struct Jobs {
        std::vector<Element*>& jobs;
        int& count;
        int width() const { return 1; }
        Routed routeAsField(BvStream& s);
    };
    // The field, for both directions.
    auto fields() { return fieldList(Jobs{jobs, count}); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    // The closing count alone, for a sender that routes each job itself (each under its own
    // lock).
    static int encodeEnd(BvStream& s, int count);
};

// ---------------------------------------------------------------- EnableNegotiatorQueue (118)

// The central manager lets a scheduler daemon's queues to it send again: no fields. The
// daemon acknowledges with an int before the central manager goes on.
struct EnableQueueRequest : NoFields {};

struct EnableQueueAnswer {
    int ack = 1;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(ack); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const EnableQueueAnswer&) const = default;
};

// ---------------------------------------------------------------- GetJobid (30)

// A submitting process asks a scheduler daemon for a job number: no fields.
struct JobIdRequest : NoFields {};

// The answer: the daemon's host name ("Drained" when it takes no jobs) and the job number
// (-1 when it takes no jobs).
struct JobIdAnswer {
    string host;
    int number = -1;
    // With no number: why not, in words for the submitter, when the daemon says (it then
    // follows the number in the same record; a daemon that is drained says nothing more).
    string reason;
    // The fields in wire order, for both directions: the reason is written when there is no
    // number and a reason to give; a record that ends after the number has none.
    auto fields() {
        return fieldList(host, number, when([this](BvStream& s) { return number < 0 && (s.isDecoding() || !reason.empty()); },
                                            optional(reason)));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) {
        reason = string();
        return decodeAllFields(*this, s);
    }
    bool operator==(const JobIdAnswer&) const = default;
};

// ---------------------------------------------------------------- JobArrived (34)

// The submission of a job, record by record: the job (one element, the model's routing);
// the daemon's answer; the job's executables (one file each); the command-file flag in a
// record of its own and, when it is set, the job command file; the daemon's final answer,
// and after an answer of 2 the reason in a record of its own.

// The daemon's answer to the job and to its files.
struct JobArrivalAnswer {
    enum { NotTaken = 0, Taken = 1, Refused = 2 };  // Refused: the reason follows
    int code = NotTaken;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(code); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const JobArrivalAnswer&) const = default;
};

// DistributeFail (183), a scheduler daemon to the central manager: a scale-across job could not
// be handed to one of its clusters. Answered with one int that is not examined.
struct DistributeFailReport {
    string stepId;  // the job's first step
    int reason = 0; // 1 the inbound daemon could not insert the job or is drained; 0 otherwise
    string cluster;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, reason, cluster); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const DistributeFailReport&) const = default;
};

// Why the daemon refused the job, in words for its submitter.
struct JobArrivalReason {
    string text;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(text); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const JobArrivalReason&) const = default;
};

// After the executables: 1 when the job command file follows, 0 when it does not.
struct CommandFileFlag {
    int follows = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(follows); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const CommandFileFlag&) const = default;
};

}  // namespace wire
}  // namespace brev
