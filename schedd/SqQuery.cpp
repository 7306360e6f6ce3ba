// Query (31): the handler and the daemon's three selections.
#include "schedd/SqQuery.h"

#include <algorithm>

#include "config/CmdParms.h"
#include "core/Log.h"
#include "model/Credential.h"
#include "model/JobStepsReadLock.h"
#include "model/Step.h"
#include "schedd/SqAdmin.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/trees/ScheddTrees.h"
#include "thread/Thread.h"
#include "wire/Element.h"
#include "wire/ResMgrMessages.h"

namespace {
constexpr unsigned kQueryFlag = 0x8;  // by owner
constexpr unsigned kToClient = routeWord(BV_SCHEDD, BV_QUERY_CLIENT, Trans::Query);

// The owner's user name: the job's credential's, else the name the job was submitted under.
string ownerOf(SqJob* j) {
    if (!j) return string("");
    if (Credential* c = j->credential()) return c->userName();
    return j->owner;
}

bool listed(const Vector<string>& list, const string& v) {
    for (int i = 0; i < list.count(); i++)
        if (list[i] == v) return true;
    return false;
}

// Routes each job under the answer's route word, one job lock (shared) at a time, and drops
// the references of the selection. A job that does not route is passed over.
void sendJobs(BvStream& s, const std::vector<ScheddJob*>& jobs) {
    static const char* label = "SqDaemon::query";
    s.encode();
    for (ScheddJob* j : jobs) {
        j->ShareLock(label);
        {
            JobStepsReadLock held(j->job);
            s.setRouteWord(kToClient);
            Element* e = j->job;
            s.route(e);
        }
        j->UnLock(label);
        string id = j->jobId;
        if (j->rel_ref(label) == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id.c_str(), 0);
    }
}

// The jobs of a list of ids, in list order, each found one referenced (a repeated id is
// found again).
std::vector<ScheddJob*> jobsOf(SqDaemon* d, const std::vector<string>& ids, const char* looking) {
    std::vector<ScheddJob*> found;
    WriteLock g(d->globalScheddTreeLock, "SqDaemon::queryIdCmd");
    for (const string& id : ids) {
        dprintfx(D_FULLDEBUG, looking, id.c_str());
        if (ScheddJob* j = d->trees().doFindJob(id)) {
            dprintfx(D_FULLDEBUG, "QUERY: Found job %s.\n", id.c_str());
            found.push_back(j);
        }
    }
    return found;
}
}  // namespace

// ---------------------------------------------------------------- the handler

QueryInboundTransaction::~QueryInboundTransaction() {
    if (_parms) _parms->rel_ref("QueryInboundTransaction");
}

void QueryInboundTransaction::endOnly() {
    stream.encode();
    // An answer that could not go out ends the connection: a client that reads none of its
    // answers is not served the requests it sent after.
    if (!ScheddReservations::sendEndingInteger(stream)) status = 0;
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS, "QUERY: Validation check failed, returning ack. \n");
    stream.encode();
    int one = 1;
    if (!stream.route(one) || !stream.endofrecord(TRUE)) dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
    return 1;
}

int QueryInboundTransaction::enableRoute(Element* e) {
    unsigned f = _parms ? _parms->flags : 0;
    if (f & (QueryParms::QUERY_ALL | QueryParms::QUERY_JOBID | kQueryFlag)) return 1;
    if (f & QueryParms::QUERY_STEPID) {
        if (!e || e->sub_type() != BV_TYPE_STEP) return 1;
        string id = static_cast<Step*>(e)->id();
        return std::find(_stepIds.begin(), _stepIds.end(), id) != _stepIds.end() ? 1 : 0;
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void QueryInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    _parms = new QueryParms(0);
    _parms->get_ref("QueryInboundTransaction");
    dprintfx(D_TRANSACTION, "@@@ Query\n");
    stream.decode();
    brev::wire::QueryRequest request{brev::wire::Held(_parms)};
    if (!request.decode(stream)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        endOnly();
        dprintfx(D_ALWAYS, "QUERY: Completed request from user %s.\n", _parms->user.c_str());
        status = 0;
        return;
    }
    string local;
    switch (checkRequestUser(_parms->uid, _parms->user, local)) {
    case RequestUser::UnknownId:
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for bvrq.\n", _parms->uid);
        endOnly();
        return;
    case RequestUser::NameDiffers:
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", _parms->user.c_str(),
                 local.c_str(), _parms->uid);
        endOnly();
        return;
    case RequestUser::NotTheSender:
        dprintfx(D_ALWAYS, "QUERY: The request names user %s but does not come from that user.\n",
                 _parms->user.c_str());
        endOnly();
        return;
    case RequestUser::Matches:
        break;
    }
    unsigned f = _parms->flags;
    int uid = _parms->uid;
    const char* who = _parms->user.c_str();
    // The answer is encoded whole under the control and the jobs' locks, and sent once they
    // are given back: a client that reads it slowly, or not at all, holds only its own
    // connection, not every other handler of the daemon. It costs the memory of the answer
    // (a job named many times over is answered as many times: beyond NetRecordStream::kHeldAnswerMost the rest
    // is written as it comes, for as long as the client reads or the send time-out allows).
    stream.holdOutput(NetRecordStream::kHeldAnswerMost);
    if (f & QueryParms::QUERY_ALL) {
        dprintfx(D_ALWAYS, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, who);
        d->queryAllCmd(stream, this);
    } else if (f & (QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID)) {
        dprintfx(D_ALWAYS, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, who);
        d->queryIdCmd(stream, this);
    } else if (f & kQueryFlag) {
        dprintfx(D_ALWAYS, "QUERY: Starting QUERY from user %d (%s).\n", uid, who);
        d->queryCmd(stream, this);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
        endOnly();
    }
    {
        WithoutControl free;
        if (!stream.sendHeld()) {
            dprintfx(D_ALWAYS, "QUERY: Cannot send the answer to user %s; connection closed.\n", _parms->user.c_str());
            status = 0;
        }
    }
    dprintfx(D_ALWAYS, "QUERY: Completed request from user %s.\n", _parms->user.c_str());
}

// ---------------------------------------------------------------- the selections

std::vector<ScheddJob*> SqDaemon::selectJobs(const std::function<bool(ScheddJob*)>& pick, const char* label) {
    return _trees->selectJobs(pick, label);
}

int SqDaemon::queryAllCmd(BvStream& s, QueryInboundTransaction*) {
    sendJobs(s, selectJobs([](ScheddJob*) { return true; }, "SqDaemon::queryAllCmd"));
    return ScheddReservations::sendEndingInteger(s);
}

int SqDaemon::queryCmd(BvStream& s, QueryInboundTransaction* t) {
    const Vector<string>& users = t->parms()->owners();
    sendJobs(s, selectJobs([&](ScheddJob* j) { return listed(users, ownerOf(j->job)); }, "SqDaemon::queryCmd"));
    return ScheddReservations::sendEndingInteger(s);
}

int SqDaemon::queryIdCmd(BvStream& s, QueryInboundTransaction* t) {
    QueryParms* p = t->parms();
    std::vector<string> jobIds;
    for (int i = 0; i < p->jobIds().count(); i++) jobIds.push_back(p->jobIds()[i]);
    if (p->flags & QueryParms::QUERY_JOBID) {
        dprintfx(D_FULLDEBUG, "QUERY: Starting QUERY_JOBID.\n");
        sendJobs(s, jobsOf(this, jobIds, "QUERY: Looking for jobid %s.\n"));
    }
    for (int i = 0; i < p->stepIds().count(); i++) t->stepIds().push_back(p->stepIds()[i]);
    if (p->flags & QueryParms::QUERY_STEPID) {
        // From here on the steps of each job are filtered (enableRoute).
        p->flags &= ~(unsigned)QueryParms::QUERY_JOBID;
        dprintfx(D_FULLDEBUG, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> ofSteps;
        for (const string& step : t->stepIds()) {
            std::string sid = step.str();
            size_t dot = sid.rfind('.');
            string job(dot == std::string::npos ? sid.c_str() : sid.substr(0, dot).c_str());
            if (std::find(jobIds.begin(), jobIds.end(), job) != jobIds.end()) continue;
            if (std::find(ofSteps.begin(), ofSteps.end(), job) != ofSteps.end()) continue;
            ofSteps.push_back(job);
        }
        sendJobs(s, jobsOf(this, ofSteps, "QUERY: Looking for stepid %s.\n"));
    }
    s.encode();
    return ScheddReservations::sendEndingInteger(s);
}
