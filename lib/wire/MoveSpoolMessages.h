#pragma once
// Bodies of the spool move (156). Three exchanges carry the number:
//  - the command's interface to the target scheduler daemon, one transaction per job: the
//    header (MoveSpoolHeader), the routed job, the executables and the job command file, each
//    step answered by one MoveSpoolAnswer in a record of its own;
//  - the scheduler daemon to the resource manager, one check per job (MoveSpoolCheck),
//    answered by one MoveSpoolAnswer (1 go ahead, 2 job not mirrored, 3 target unknown, 4 the
//    previous scheduler daemon is not fenced, 5 the target is fenced);
//  - the scheduler daemon back to the command, on the port the header named: one
//    MoveSpoolReturn per job, in a record of its own.
#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

struct MoveSpoolHeader {
    int lastJob = 0;  // 1 for the last job of the move
    int apiPort = 0;  // the command's port for this job's results
    string originalScheddHost;
    // The fields in wire order, for both directions; a decoder refuses a port outside 0-65535.
    auto fields() {
        return fieldList(lastJob, apiPort, check([this] { return apiPort >= 0 && apiPort <= 65535; }),
                         originalScheddHost);
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

struct MoveSpoolCheck {
    string jobId;
    string previousHost;
    string targetHost;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(jobId, previousHost, targetHost); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

struct MoveSpoolAnswer {
    enum { GO_AHEAD = 1, NOT_MIRRORED = 2, TARGET_UNKNOWN = 3, PREVIOUS_NOT_FENCED = 4, TARGET_FENCED = 5 };
    int code = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(code); }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

// One job's result: data type (1), the job id, the code (0 success), a message and the final
// flag (1 with the success message).
struct MoveSpoolReturn {
    int dataType = 1;
    string jobId;
    int rc = 0;
    string message;
    int final = 0;
    static constexpr int maxMessage = 64 * 1024;
    // The fields in wire order, for both directions; a decoder refuses a longer message.
    auto fields() {
        return fieldList(dataType, jobId, rc, message, check([this] { return message.length() <= maxMessage; }),
                         final);
    }
    int encode(BvStream& s) const { return encodeFields(*this, s); }
    int decode(BvStream& s) { return decodeAllFields(*this, s); }
};

}  // namespace wire
}  // namespace brev
