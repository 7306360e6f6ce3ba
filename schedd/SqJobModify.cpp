// JobModify from the central manager.
#include "schedd/SqJobModify.h"

#include <strings.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "config/BvModifyParms.h"
#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "model/ClusterInfo.h"
#include "model/Credential.h"
#include "model/StepResources.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqStepOrders.h"

namespace {

constexpr const char* kLabel = "virtual void JobModifyInboundTransaction::do_command()";

bool dataStaging(StepVars* v) { return v && (v->flags & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT)); }

// The tasks of the step, with whether each is the master task of a parallel step.
template <class Fn>
void eachTask(SqStep* st, Fn fn) {
    UiLink<Node>* nc = nullptr;
    while (Node* n = st->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().next(tc)) fn(t, st->stepType == Step::STEP_PARALLEL && t->type == Task::TASK_MASTER);
    }
}

void consumable(SqStep* st, const string& id, const char* name, long long amount) {
    eachTask(st, [&](Task* t, bool parallelMaster) {
        if (BvResourceReq* r = t->resources.find(name)) {
            r->set_mpl_id(0);
            r->amount = (unsigned long long)amount;
            dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name, amount, id.c_str());
        } else if (!parallelMaster) {
            t->addResourceReq(name, (unsigned long long)amount);
            dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name, amount, id.c_str());
        }
    });
}

void extendLimit(long long& current, long long& original, long long sec, const char* which) {
    long long oldCur = current, oldOrig = original;
    current = i64toi32(current + sec);
    original = i64toi32(original + sec);
    dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which, oldCur, current);
    dprintfx(D_FULLDEBUG, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which, oldOrig, original);
}

void queueExtension(ScheddStep* rec, const string& id, long long sec, bool hard, bool soft) {
    BvMachine* m = rec->getPrimaryMachine();
    if (!m) {
        dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", id.c_str());
        return;
    }
    string name = m->name();
    dprintfx(D_JOB, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
             name.c_str());
    auto* order = new ExtendWallClockLimitsOutboundTransaction(rec, sec, hard ? 1 : 0, soft ? 1 : 0, name);
    int port = HierarchicalCommunique::portOf(name, BV_STARTD);
    if (port <= 0) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s unable to queue order to %s.\n", id.c_str(), name.c_str());
        delete order;
        return;
    }
    queueTransaction(m, "startd", port, order, BV_SOCK_STREAM, 0);
}

void wallClock(ScheddStep* rec, SqStep* st, const string& id, long long minutes, const sq::ModifyFlags& f) {
    long long sec = minutes * 60;
    if (StepVars* v = st->stepVars()) {
        if (f.hard) extendLimit(v->wallClockLimit.hard, v->wallClockRequested.hard, sec, "Hard");
        if (f.soft) extendLimit(v->wallClockLimit.soft, v->wallClockRequested.soft, sec, "Soft");
    }
    if (f.gangOrApi) queueExtension(rec, id, sec, f.hard, f.soft);
}

void jobClass(SqStep* st, const string& id, const string& cls) {
    StepVars* v = st->stepVars();
    if (dataStaging(v)) {
        dprintfx(D_JOB, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n", v->className.c_str(),
                 cls.c_str(), id.c_str());
        return;
    }
    v->className = cls;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", cls.c_str(), id.c_str());
    BvCluster* c = BvConfig::this_cluster;
    BvClass* stanza = c ? c->findClass(cls) : nullptr;
    if (!stanza && c) stanza = c->findClass("default");
    if (stanza) st->classNice = stanza->nice();
}

void preemptable(SqStep* st, const string& id, int value) {
    StepVars* v = st->stepVars();
    if (dataStaging(v)) {
        dprintfx(D_JOB, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", value, id.c_str());
    } else if (v && (v->flags & StepVars::SV_SCALE_ACROSS)) {
        dprintfx(D_JOB, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", value, id.c_str());
    } else {
        st->preemptable = value != 0 ? 1 : 0;
        dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", value, id.c_str());
    }
}

void resources(SqStep* st, int kind, const string& text) {
    std::vector<ParsedResource> parsed;
    int error = 0;
    ParseConsumableResourceNameCount(text, 1, parsed, error);
    if (!text.empty() && error) return;
    ResourceReqList wanted;
    for (const ParsedResource& r : parsed)
        if (r.duplicate != 1 && r.zero != 1) wanted.add(r.name, r.amount);
    UiLink<Node>* nc = nullptr;
    while (Node* n = st->nodes().next(nc)) {
        if (kind == BvModifyParms::NODE_RESOURCES) {
            n->resources = wanted;
            continue;
        }
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().next(tc)) {
            if (st->stepType == Step::STEP_PARALLEL && t->type == Task::TASK_MASTER) continue;
            t->resources.clear();
            for (const BvResourceReq& r : wanted.all()) t->addResourceReq(r.name, r.amount);
        }
    }
}

void clusterOption(SqStep* st, const string& id, const string& option) {
    StepVars* v = st->stepVars();
    v->setClusterOption(option);
    dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", option.c_str(), id.c_str());
    // On the main cluster a job made a scale-across job gets the cluster record its
    // distribution needs: this cluster is where it was submitted and where it is sent from.
    Job* job = st->job();
    BvCluster* c = BvConfig::this_cluster;
    if (!job || job->clusterInfo() || !(v->flags & StepVars::SV_SCALE_ACROSS) || !c || !c->isScaleAcrossMain())
        return;
    BvMCluster* local = c->getMCluster();
    if (!local) return;
    dprintfx(D_FULLDEBUG,
             "MODIFY: Create a clusterInfo object for job %s since it is changed to be a scale_across job on the main "
             "cluster.\n",
             job->id().c_str());
    auto* ci = new ClusterInfo;
    Credential* cred = job->credential();
    ci->submittingUser = cred && !cred->userName().empty() ? cred->userName() : job->owner;
    ci->submittingCluster = local->name();
    ci->sendingCluster = local->name();
    ci->submittingScheddHost = job->submitHost;
    ci->inboundScheddHosts.push_back(job->submitHost);
    local->rel_ref("virtual void JobModifyInboundTransaction::do_command()");
    job->clusterInfo(ci);
}

}  // namespace

namespace sq {

void applyModifyKind(ScheddStep* rec, const string& id, int kindWord, Element* value, ModifyFlags& f) {
    SqStep* st = rec->step;
    if (!st || !value) return;
    int kind = kindWord & ~(BvModifyParms::EXTEND_HARD | BvModifyParms::EXTEND_SOFT | BvModifyParms::GANG_OR_API);
    long long i64 = 0;
    int i32 = 0;
    string text;
    bool isInt64 = value->to_int64(i64), isInt = value->to_int(i32);
    bool isText = value->type() == BV_STRING;
    if (isText) value->to_string(text);
    StepVars* v = st->stepVars();
    switch (kind) {
    case BvModifyParms::CONSUMABLE_CPUS:
        if (isInt64) consumable(st, id, "ConsumableCpus", i64);
        break;
    case BvModifyParms::CONSUMABLE_MEMORY:
        if (isInt64) consumable(st, id, "ConsumableMemory", i64);
        break;
    case BvModifyParms::WALL_CLOCK:
        if (isInt64) wallClock(rec, st, id, i64, f);
        break;
    case BvModifyParms::JOB_CLASS:
        if (isText && v) jobClass(st, id, text);
        break;
    case BvModifyParms::ACCOUNT_NO:
        if (isText && v) {
            v->account = text;
            dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), id.c_str());
        }
        break;
    case BvModifyParms::PREEMPTABLE:
        if (isInt) preemptable(st, id, i32);
        break;
    case BvModifyParms::MODIFY_INT:
        if (isInt) {
            if (i32 != st->modifyInt) {
                st->modifyIntPrev = st->modifyInt;
                st->modifyInt = i32;
            }
            st->flags |= 0x200000;
        }
        break;
    case BvModifyParms::DG_SIZE:
        if (isInt && v) {
            v->dgSize = i32;
            v->dgShape = Size3D{};
            v->dgPartition = "";
        }
        break;
    case BvModifyParms::DG_SHAPE:
        if (isText && v) {
            Size3D shape;
            parseDimension(text, shape);
            v->dgShape = shape;
            v->dgSize = 0;
            v->dgPartition = "";
        }
        break;
    case BvModifyParms::DG_CONNECTION:
        if (isInt && v) v->dgConnection = i32;
        break;
    case BvModifyParms::DG_PARTITION:
        if (isText && v) {
            v->dgPartition = text;
            v->dgSize = 0;
            v->dgShape = Size3D{};
        }
        break;
    case BvModifyParms::STEPVARS_FLAG:
        if (isInt && v) {
            if (i32 != 0) v->flags |= StepVars::SV_DEFAULT_FLAGS;
            else v->flags &= ~StepVars::SV_DEFAULT_FLAGS;
        }
        break;
    case BvModifyParms::TASK_RESOURCES:
    case BvModifyParms::NODE_RESOURCES:
        if (isText) resources(st, kind, text);
        break;
    case BvModifyParms::CLUSTER_OPTION:
        if (isText && v) clusterOption(st, id, text);
        break;
    default:
        break;
    }
}

void applyModifyRequest(SqDaemon* d, BvModifyParms& p) {
    ModifyFlags f;
    for (int s = 0; s < p.stepIds.count(); s++) {
        const string id = p.stepIds[s];
        ScheddStep* rec = d->findStep(id, "jobModifyCommand->findStep");
        if (!rec) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
            continue;
        }
        rec->Lock(kLabel);
        Job* job = rec->step ? rec->step->job() : nullptr;
        const bool hadClusterInfo = job && job->clusterInfo();
        for (int k = 0; k < p.kinds.count(); k++) {
            int& word = p.kinds[k];
            if (word & BvModifyParms::EXTEND_HARD) {
                dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
                f.hard = true;
            }
            if (word & BvModifyParms::EXTEND_SOFT) {
                dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
                f.soft = true;
            }
            if (word & BvModifyParms::GANG_OR_API) {
                dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
                f.gangOrApi = true;
            }
            word &= ~(BvModifyParms::EXTEND_HARD | BvModifyParms::EXTEND_SOFT | BvModifyParms::GANG_OR_API);
            if (k >= p.values.count()) continue;
            applyModifyKind(rec, id, word, p.values[k], f);
        }
        if (d->jobQueue && rec->step) {
            // A cluster record made here is kept with the job record.
            bool whole = job && !hadClusterInfo && job->clusterInfo();
            if ((whole ? d->jobQueue->update(*job) : d->jobQueue->updateWhole(*rec->step)) < 0)
                dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
            else
                dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
        }
        rec->UnLock(kLabel);
        rec->rel_stepRef(kLabel);
    }
}

}  // namespace sq

void JobModifyInboundTransaction::do_command() {
    dprintfx(D_JOB, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_TRANSACTION, "@@@ JobModify\n");
    auto* parms = new BvModifyParms();
    parms->get_ref(kLabel);
    stream.decode();
    Element* e = parms;
    if (!Element::route_decode(stream, e) || e != parms) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        parms->rel_ref(kLabel);
        status = 0;
        return;
    }
    sq::applyModifyRequest(SqDaemon::of(arg), *parms);
    parms->rel_ref(kLabel);
    status = 1;
}
