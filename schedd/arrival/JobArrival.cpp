#include "schedd/arrival/JobArrival.h"

#include <cstring>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "model/ClusterInfo.h"
#include "daemon/BvNetProcess.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"

namespace sq {

static const char* kArrival = "void SqDaemon::jobArrivedFromSubmit(BvStream&)";

SqJob* decodeArrival(BvStream& s) {
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        return nullptr;
    }
    SqJob* job = dynamic_cast<SqJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        disposeElement(e);
        return nullptr;
    }
    job->get_ref(kArrival);
    return job;
}

// Why a job cannot be taken as it is, in words for its submitter; empty when it can.
std::string arrivalRefusal(SqJob* job, const std::function<bool(const string& user)>& mayActFor) {
    // A job runs as its owner: only that user (or an administrator) may submit it.
    if (!mayActFor(job->owner))
        return std::string("Job ") + job->id().c_str() + " names the owner " + job->owner.c_str() +
               ", but it was sent by the user " + brev::requestIdentity().user + "; it was not accepted.";
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        if (st->stepType == Step::STEP_PVM)
            return std::string("Job step ") + st->id().c_str() +
                   " is a PVM step; this scheduler daemon starts only serial and parallel steps, so job " +
                   job->id().c_str() + " was not accepted.";
        // The address goes to the mail program as one recipient: a blank or a comma would
        // make it several.
        StepVars* v = st->stepVars();
        std::string notify = v ? std::string(v->notifyUser.c_str()) : std::string();
        size_t first = notify.find_first_not_of(" \t");
        size_t last = notify.find_last_not_of(" \t");
        std::string word = first == std::string::npos ? std::string() : notify.substr(first, last - first + 1);
        if (word.find_first_of(" \t\r\n,") != std::string::npos)
            return "The notification address \"" + word + "\" of job step " + st->id().c_str() +
                   " is not one user name or mail address; job " + job->id().c_str() + " was not accepted.";
    }
    return std::string();
}

bool jobIsForAnotherCluster(SqJob* job, BvCluster* thisCluster) {
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    if (!ci || ci->clusterList.empty() || ci->clusterList[0].empty()) return false;
    return !thisCluster || !thisCluster->isThisMyLocalCluster(ci->clusterList[0]);
}

void holdOnArrival(SqJob* job, int now) {
    UiLink<JobStep>* hc = nullptr;
    for (JobStep* js = job->getFirstJobStep(hc); js; js = job->getNextJobStep(hc)) {
        SqStep* st = dynamic_cast<SqStep*>(js);
        if (!st || !(st->flags & 0x10)) continue;
        st->holdType = 1;
        st->lastHoldTime = st->userHoldTime = now;
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Step %s arrives on user hold.\n", st->id().c_str());
    }
}

// The answer to the submitter, in a record of its own.
int arrivalReply(BvStream& s, int code) {
    s.encode();
    return brev::wire::JobArrivalAnswer{code}.encode(s) && s.endofrecord(TRUE);
}

// A refusal with its reason (answer 2, then the reason in a record of its own).
int arrivalRefuse(BvStream& s, const std::string& why) {
    return arrivalReply(s, brev::wire::JobArrivalAnswer::Refused) &&
           brev::wire::JobArrivalReason{string(why.c_str())}.encode(s) && s.endofrecord(TRUE);
}

// What the submitter of a job that cannot be stored is told.
std::string arrivalStoreFailure(SqJob* job, int err) {
    return std::string("The scheduler daemon cannot store job ") + job->id().c_str() + " in its job queue (" +
           std::strerror(err) + "); it was not accepted.";
}

}  // namespace sq
