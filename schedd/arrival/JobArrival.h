#pragma once
// The steps of a job's arrival that need nothing of the daemon: the job object read from the
// request, the checks that decide whether it can be taken as it is, and the answers to its
// submitter. The daemon's arrival (SqArrival.cpp) runs them around its own steps: the trees,
// the job queue and the job's files in the spool.
#include <functional>
#include <string>

#include "core/String.h"

class BvStream;
class BvCluster;
class SqJob;

namespace sq {

// decode: the job of a JobArrived request, with a reference of the caller's; null (logged)
// when the request held no job.
SqJob* decodeArrival(BvStream& s);

// check: why the job cannot be taken as it is, in words for its submitter; empty when it can.
// `mayActFor` tells whether the request's sender may act for a user (the job's owner).
std::string arrivalRefusal(SqJob* job, const std::function<bool(const string& user)>& mayActFor);
// Whether the job goes on to another cluster: its cluster record names a first cluster that
// is not this one.
bool jobIsForAnotherCluster(SqJob* job, BvCluster* thisCluster);
// A step whose job command file asks for a hold arrives on user hold, held since `now`.
void holdOnArrival(SqJob* job, int now);

// answer: the code to the submitter, in a record of its own; a refusal with its reason
// (answer 2, then the reason in a record of its own); what the submitter of a job that cannot
// be stored is told.
int arrivalReply(BvStream& s, int code);
int arrivalRefuse(BvStream& s, const std::string& why);
std::string arrivalStoreFailure(SqJob* job, int err);

}  // namespace sq
