#pragma once
// The bodies that the scheduler daemon, the execution daemon and the starter exchange about one
// step: the start orders (JobStart 3 and the hierarchical message 103 that carries them down the
// tree), the status reports (JobStatus 63 from the execution daemon and from the starter), the
// accounting update (60), and what a starter asks for: its job (SendJobStep 88) and the staged
// executable (SendExecutable 59).
//
// Each type is the content of one record; the sender closes the record (and sends the records
// its exchange defines), the receiver moves past its end. A model object that a body carries
// (a Step, a Job, a Status, a hierarchical payload) is routed whole with the model's own
// routing; the type holds it as an Element it does not own. Where a decoder reads into an
// object, the caller sets the object first, and the element on the wire must be of that
// object's type: a null element or one of another type is refused.
#include <vector>

#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

class Element;

namespace brev {
namespace wire {

// The one-int answer of a step transaction, in a record of its own: the result of a start
// order (3), the acknowledgement of a status report (63) or an accounting update (60), whether
// a requested step or executable follows (88, 59), a starter's acknowledgement of its job (88)
// and a daemon's acknowledgement of a hierarchical message (103).
struct StepAnswer {
    int value = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(value); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// StepLimit (90), between an execution daemon and the central manager, both ways: the step
// identifier and the kind of wall-clock limit (2 hard, 3 soft). The execution daemon reports
// an expired limit with it, and the central manager orders the limit enforced with the same
// body; the receiver answers one int (StepAnswer: the central manager 1; the execution daemon
// 1 enforced, 0 the step is not there).
struct StepLimitNotice {
    string stepId;
    int kind = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, kind); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// ExtendWallClockLimits (35), scheduler daemon to execution daemon: the step identifier, the
// seconds to add (64-bit, negative shortens), and whether they go to the hard and to the soft
// limit. No answer.
struct WallClockExtension {
    string stepId;
    long long seconds = 0;
    int hard = 0;
    int soft = 0;
    // After decode: the fields read (a failure names the one that could not be read).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, seconds, hard, soft); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return (fieldsRouted = routeFields(*this, s)) == 4; }
};

// JobStart (3), central manager to scheduler daemon: the step identifier, then the step with
// the machines it was given (a Step). The scheduler daemon reads the step only when it holds
// that step Idle, into its own record: decodeId, then (maybe) decodeStep.
struct JobStartRequest {
    string stepId;
    Element* step = nullptr;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(stepId, into(step, "the step of a start order")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    // The two fields one by one.
    int decodeId(BvStream& s) { return s.route(stepId); }
    int decodeStep(BvStream& s) { return std::get<1>(fields()).route(s); }
};

// JobStart (3), scheduler daemon straight to an execution daemon: the step's job (a Job).
struct DirectJobStart {
    Element* job = nullptr;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(into(job, "the job of a start order")); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// HierarchicalMessage (103): one payload for a list of machines, sent down a tree of daemons.
// The daemon kinds of the message, its flag, the originator (where failures go back) and the
// machine this hop comes from, this hop's level and the tree's fan-out, this hop's destination
// list, then the payload: a JobStartOrder, a HierJobCmd or a HierMasterPort. Decoding makes the
// payload from its tag; the caller owns it (disposeElement when it is not kept).
struct HierarchicalMessage {
    int from = 0;
    int to = 0;
    int flag = 0;
    string originator;
    string senderNode;
    int level = 0;
    int fanout = 0;
    std::vector<string> destinations;
    Element* data = nullptr;

    // More names than this, or a negative level, and the message is refused.
    static constexpr int maxDestinations = 1 << 16;

    // The fields in wire order, for both directions.
    auto fields() {
        return fieldList(from, to, flag, originator, senderNode, level, fanout, check([this] { return valid(); }),
                         counted(destinations, maxDestinations, "the destinations of a hierarchical message"),
                         made(data, &acceptPayload));
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }

    // A level that is not negative and daemon kinds a route word can name.
    bool valid() const;
    // A JobStartOrder, a HierJobCmd or a HierMasterPort.
    static bool acceptPayload(Element* e);
};

// JobStatus (63), execution daemon to scheduler daemon: the step identifier, the dispatch time
// of the run the report belongs to (0 = not known) and the step's Status on the sending
// machine. The sender closes the record and then sends an empty one. The answer (a StepAnswer
// in its own record) is accepted, refused, or accepted with a request for the number of
// networks, which the sender then sends (NetworkCount), in the record after the empty one.
// The hierarchical report (158) has the same fields around a set of statuses; the element is
// whatever object `status` points at.
struct StatusReport {
    string stepId;
    int dispatchTime = 0;
    Element* status = nullptr;
    // After encode or decode: the fields routed, in order (an end names the one that failed).
    mutable int fieldsRouted = 0;

    static constexpr int accepted = 1;
    static constexpr int askNetworks = 99;
    static constexpr int refused = -1;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(stepId, dispatchTime, into(status, "the status of a status report")); }
    int encode(BvStream& s) const { return (fieldsRouted = routeFields(*this, s)) == 3; }
    int decode(BvStream& s) { return (fieldsRouted = routeFields(*this, s)) == 3; }
};

// What follows the answer 99 to a status report (63, and the hierarchical report 158): the
// number of networks of the sending machine.
struct NetworkCount {
    int networks = -1;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(networks); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// JobStatus (63), starter to execution daemon: the step identifier, then the status buffer, an
// XDR opaque holding the starter's copy of the step, one record encoded as a Step under the
// route word from the starter to the execution daemon. The answer is a StepAnswer.
struct StarterStatusReport {
    string stepId;
    std::vector<char> buffer;
    mutable int fieldsRouted = 0;  // after encode or decode: the fields routed, in order

    // The buffer is a byte string of the stream, at most NetStream::maxItemBytes long.
    // Fills the buffer with the step; 1, or 0 (the buffer is then empty).
    int packStep(Element* step);
    // Reads the buffer into the step; 1 or 0.
    int unpackStep(Element* step) const;

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(stepId, bytes(buffer)); }
    int encode(BvStream& s) const { return (fieldsRouted = routeFields(*this, s)) == 2; }
    int decode(BvStream& s) { return (fieldsRouted = routeFields(*this, s)) == 2; }
};

// AcctUpdate (60), execution daemon to scheduler daemon: the step identifier, then the step's
// Status on the sending machine with its usage. The answer is a StepAnswer.
struct AcctUpdate {
    string stepId;
    Element* status = nullptr;
    mutable int fieldsRouted = 0;  // after encode or decode: the fields routed, in order

    // The fields in wire order, for both directions.
    auto fields() { return fieldList(stepId, into(status, "the usage of an accounting update")); }
    int encode(BvStream& s) const { return (fieldsRouted = routeFields(*this, s)) == 2; }
    int decode(BvStream& s) { return (fieldsRouted = routeFields(*this, s)) == 2; }
};

// A request that names one step and nothing else.
struct StepIdBody {
    string stepId;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// SendJobStep (88), starter to scheduler daemon or to execution daemon: the step identifier.
// The answer is a StepAnswer: 1 when the step was found, and its job then follows
// (SendJobStepJob) in the next record; 0 when not. The starter acknowledges the job with a
// StepAnswer of 1.
struct SendJobStepRequest : StepIdBody {};

// The job that answers a found step (88): a Job, routed under the route word from `sender`
// (BV_SCHEDD or BV_STARTD) to the starter, which decides what of the job is carried.
struct SendJobStepJob {
    int sender = 0;
    Element* job = nullptr;

    // The field, for both directions (the route word is set first).
    auto fields() { return fieldList(into(job, "the job of a requested step")); }
    int encode(BvStream& s) const {
        s.setRouteWord(routeWord(sender, BV_STARTER, Trans::SendJobStep));
        return encodeFields(*this, s);
    }
    int decode(BvStream& s) {
        s.setRouteWord(routeWord(sender, BV_STARTER, Trans::SendJobStep));
        return decodeAllFields(*this, s);
    }
};

// SendJobStep (88), execution daemon to a starter that survived the daemon's restart: the
// request is an empty record; the starter answers, in one record, its job (a Job, routed
// under the route word from the starter to the execution daemon) and its process id (-1 when
// it cannot be read).
struct SendJobReply {
    Element* job = nullptr;
    int starterPid = -1;
    mutable int fieldsRouted = 0;  // after encode: the fields written, in order

    // The fields in wire order, for both directions (the route word is set first); a reply
    // that ends after the job has no process id (-1).
    auto fields() { return fieldList(into(job, "the job of a starter"), optional(starterPid)); }
    int encode(BvStream& s) const {
        s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
        return (fieldsRouted = routeFields(*this, s)) == 2;
    }
    int decode(BvStream& s) {
        s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
        starterPid = -1;
        return decodeAllFields(*this, s);
    }
};

// SendExecutable (59), starter to scheduler daemon: the step identifier. The answer is a
// StepAnswer, 1 when the executable follows (a NetFile on the same stream), 0 when there is
// none; an unknown step gets no answer.
struct SendExecutableRequest : StepIdBody {};

}  // namespace wire
}  // namespace brev
