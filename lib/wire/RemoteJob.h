#pragma once
// The values of RemoteJob (137), the hand-over of a whole job from an outbound scheduler
// daemon of one cluster to an inbound scheduler daemon of another (docs/protocol.md, "Remote
// jobs"). Both ends use them.
namespace brev::remotejob {

// The receiver's first acknowledgement, after the job.
enum Ack : int {
    ACCEPTED = 1,      // the job is taken; executables, job command file and input files follow
    INVALID_COPY = 2,  // what arrived is not a job that can be used
    NOT_INSERTED = 3,  // the job could not be put into the receiver's job trees
    NOT_FOUND = 4,     // the job just put there could not be found again
    NOT_INBOUND = 5,   // the receiver does not take jobs from the sending cluster
    DRAINED = 6,       // the receiver is drained
};

// Peers above this protocol version get the distribute flag before the job and answer the
// third acknowledgement at the end.
constexpr int kDistributeVersion = 179;

}  // namespace brev::remotejob
