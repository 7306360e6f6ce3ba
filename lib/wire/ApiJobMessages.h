#pragma once
// Requests an API process (route kind 8) sends the scheduler daemon about one job or step,
// each answered with one XDR int and the end of its record:
//   DeleteJob (204), JobIdle (205), JobControlResumeCmd (221): ApiJobRequest;
//   JobControlPreempt (222): JobPreemptRequest (wire/CmJobMessages.h), as the central
//   manager's JobPreempt;
//   CompleteJob (89), JobCheck (72): JobTimeRequest.
// ClearJobQueueKeyCmd (152) carries one int key and is not answered: JobQueueKeyRequest.
#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// A job or step id and the user name the request is made for.
struct ApiJobRequest {
    string id;
    string userName;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(id, userName); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }  // fields read whole: 0 to 2
};

// A job id and its submission time (seconds since the epoch; 0 in a CompleteJob: any).
struct JobTimeRequest {
    string jobId;
    int submitTime = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(jobId, submitTime); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }  // fields read whole: 0 to 2
};

struct JobQueueKeyRequest {
    int key = 0;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(key); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }  // 1 when the key was read
};

}  // namespace wire
}  // namespace brev
