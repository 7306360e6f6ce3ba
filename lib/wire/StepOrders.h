#pragma once
// The orders that reach one step on its way down from the scheduler daemon, and the MPICH
// starter's messages back up:
//   KillJob (53), VacateJob (56), CompleteJob (89)   scheduler daemon to execution daemon:
//                    the step identifier (StepOrder); answered by one int (StepAnswer)
//   VerifyJob (55)   scheduler daemon to execution daemon: the step identifier and the
//                    dispatch time of the run asked about (VerifyOrder); answered by one int
//   SignalJobCmd (219) execution daemon to its starter: the signal, a text, the order it
//                    belongs to (53, 56 or 219), the mode (2 normal, 3 quick) and whether the
//                    signal goes first (SignalOrder); not answered
//   MpichReadyCmd (164) master starter to the scheduler daemon: the step identifier and the
//                    master task's port (MpichReady); not answered
//   MpichTerminateStepCmd (166) starter to the scheduler daemon: the step identifier and why
//                    the step is to be removed (MpichTerminate); not answered
// Each type is the content of one record; the sender closes the record.
#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

namespace brev {
namespace wire {

// 53, 56 and 89 to an execution daemon.
struct StepOrder : StepIdBody {
    bool operator==(const StepOrder& o) const { return stepId == o.stepId; }
};

struct VerifyOrder {
    string stepId;
    int dispatchTime = 0;
    // After decode: the fields read (a failure names the one that could not be read).
    int fieldsRouted = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, dispatchTime); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return (fieldsRouted = decodeFields(*this, s)) == 2; }
    bool operator==(const VerifyOrder& o) const { return stepId == o.stepId && dispatchTime == o.dispatchTime; }
};

// The mode and the first flag were added after the first three fields; a decoder takes a
// record that ends before them and leaves them as they are (mode 2, first 0).
struct SignalOrder {
    int signal = 0;
    string text;
    int command = 0;
    int mode = 2;
    int first = 0;
    // The fields in wire order, for both directions.
    auto fields() { return fieldList(signal, text, command, optional(mode, first)); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
    bool operator==(const SignalOrder& o) const {
        return signal == o.signal && text == o.text && command == o.command && mode == o.mode && first == o.first;
    }
};

struct MpichReady {
    string stepId;
    int port = -1;
    int fieldsRouted = 0;  // after decode: the fields read, in order
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, port); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return (fieldsRouted = decodeFields(*this, s)) == 2; }
    bool operator==(const MpichReady& o) const { return stepId == o.stepId && port == o.port; }
};

struct MpichTerminate {
    string stepId;
    string message;
    int fieldsRouted = 0;  // after decode: the fields read, in order
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(stepId, message); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return (fieldsRouted = decodeFields(*this, s)) == 2; }
    bool operator==(const MpichTerminate& o) const { return stepId == o.stepId && message == o.message; }
};

}  // namespace wire
}  // namespace brev
