#pragma once
// The bodies of the central manager's job control at the scheduler daemon and of the direct
// orders the scheduler daemon sends on to single execution daemons:
//   JobFlags (4)     step id, flag word; from protocol 160 user_hold_time and last_hold_time,
//                    from 161 also last_system_hold_time (the sender's version, which the
//                    receiver passes in, decides)
//   JobPrio (5)      step id, priority
//   JobNotRun (65)   step id, the messages to append to the step's
//   JobPreempt (95)  step id, preempting step id, adapter-preemptable (central manager to
//                    scheduler daemon); the step id alone (scheduler daemon to execution daemon)
//   JobResume (96)   step id
//   VacateJob (56)   step id (scheduler daemon to execution daemon)
// Each is answered by an int in a record of its own (JobPreempt and JobResume to an execution
// daemon are not answered). The receivers read field by field: a handler names the field
// that could not be read, so decode answers how many fields it read whole.
#include "core/String.h"
#include "core/Version.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// Protocol versions from which JobFlags carries the hold times.
inline constexpr int kJobFlagsHoldTimes = 160;
inline constexpr int kJobFlagsSystemHoldTime = 161;

struct JobFlagsRequest {
    string stepId;
    int flags = 0;
    int userHoldTime = 0;
    int lastHoldTime = 0;
    int lastSystemHoldTime = 0;
    // The fields in wire order, for both directions: the identifier and the flag word, then
    // the hold times a peer of the version sends (the version of the request's header).
    auto head() { return std::tie(stepId, flags); }
    auto times(int peerVersion) {
        return fieldList(since(peerVersion, kJobFlagsHoldTimes, userHoldTime, lastHoldTime),
                         since(peerVersion, kJobFlagsSystemHoldTime, lastSystemHoldTime));
    }
    auto fields(int peerVersion) { return std::tuple_cat(head(), times(peerVersion)); }
    // `peerVersion` is the receiver's protocol version.
    int encode(BvStream& s, int peerVersion = kProtocolVersion) const { return encodeFields(*this, s, peerVersion); }
    // The identifier and the flag word: the number of the two read (2 = both).
    int decodeHead(BvStream& s) { return routeFieldList(s, head()).n; }
    // The hold times a peer of that version sends, into the fields (which keep their value for
    // the ones it does not send): 0 when all were read, else 1, 2 or 3 for the first of
    // user_hold_time, last_hold_time, last_system_hold_time that was not.
    int decodeTimes(BvStream& s, int peerVersion) {
        Routed r = routeFieldList(s, times(peerVersion));
        return r.whole ? 0 : r.n + 1;
    }
    int decode(BvStream& s, int peerVersion = kProtocolVersion) { return decodeAllFields(*this, s, peerVersion); }
};

struct JobPrioRequest {
    string stepId;
    int priority = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, priority); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }  // fields read whole: 0, 1 or 2
};

struct JobNotRunRequest {
    string stepId;
    string messages;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, messages); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }  // fields read whole: 0, 1 or 2
};

struct JobPreemptRequest {
    string stepId;
    string preemptingStepId;
    int adapterPreemptable = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, preemptingStepId, adapterPreemptable); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeFields(*this, s); }  // fields read whole: 0 to 3
};

}  // namespace wire
}  // namespace brev
