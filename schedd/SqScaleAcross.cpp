// A scale-across step at the scheduler daemon that owns it: DistributeJob (173), SendJobMap
// (108), LocalResources (109), the start order's part (110, through jobStartCommand), the
// start itself and the time-out of a step that waits for its clusters' machines.
#include "schedd/SqScaleAcross.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "schedd/SqClusterAttribute.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/SqTransactions.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/StepMessages.h"

namespace bw = brev::wire;

namespace {

// Drops a job reference with the traces of the handlers.
void releaseJob(ScheddJob* j, const char* fn) {
    if (!j) return;
    // The id is copied before rel_ref because that call can delete the job, and both traces below
    // still need it. A null job has already returned, so the handlers may pass on whatever findJob
    // gave them.
    string id = j->jobId;
    int n = j->rel_ref(fn);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}

// The remote cluster of that exact name in this cluster's list of clusters, with its usage.
const BvMCluster::Remote* remoteNamed(BvMCluster* local, const string& name) {
    // Entries without a cluster object are skipped, so a record returned here has a non-null
    // cluster. distributeJob relies on that when it uses r->cluster unchecked.
    for (const BvMCluster::Remote& r : local->remoteClusters())
        if (r.cluster && r.cluster->name() == name) return &r;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- DistributeJob (173)

void DistributeJobInboundTransaction::do_command() {
    static const char* fn = "virtual void DistributeJobInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    stream.decode();
    bw::DistributeJobRequest req;
    if (!req.decode(stream)) {
        dprintfx(D_MUSTER, req.fieldsRouted == 0 ? "SA: %s:can't receive job id\n" : "SA: %s:can't receive cluster list\n",
                 fn);
        // No answer record is encoded for a request that cannot be read. The job has not been
        // looked up yet, so there is no reference to give back on this path.
        status = 0;
        return;
    }
    jobId = req.jobId;
    clusterNames = req.clusters;
    // The job is kept in a member because distributeJob works on it too. Its reference is dropped
    // by releaseJob at the end of this method.
    scheddJob = d->findJob(jobId);
    dprintfx(D_MUSTER, "SA: %s: DistributeJob for job %s.\n", fn, jobId.c_str());
    // The answer speaks for the request as a whole. A cluster that cannot be served leaves it at
    // Distributed and is reported on its own by the failure transaction that distributeJob queues.
    int result = bw::DistributeJobAnswer::Distributed;
    if (!scheddJob || !scheddJob->job) {
        dprintfx(D_ALWAYS, "SA: %s:job %s does not exist:\n", fn, jobId.c_str());
        result = bw::DistributeJobAnswer::NoSuchJob;
    } else {
        // The lock covers the change to the cluster info and the walk over the steps in
        // distributeJob, which takes the step records' locks inside it. The order is job first,
        // then step.
        scheddJob->Lock(fn);
        Job* job = scheddJob->job;
        BvCluster* cfg = BvConfig::this_cluster;
        BvMCluster* local = cfg ? cfg->getMCluster() : nullptr;
        if (!job->clusterInfo()) {
            dprintfx(D_ALWAYS, "SA: %s: Job %s does not have cluster info\n", fn, jobId.c_str());
            result = bw::DistributeJobAnswer::NoClusterRecord;
        } else if (!local) {
            dprintfx(D_ALWAYS, "%s: A mult-cluster environment is not configured for this cluster.\n", "DistributeJob");
            result = bw::DistributeJobAnswer::NoMultiCluster;
        } else {
            // The sender's name goes into the job before distributeJob runs, so the transactions
            // made there are built from a job that already says where it comes from.
            job->clusterInfo()->sendingCluster = local->name();
            distributeJob(local);
        }
        // getMCluster's reference is dropped by hand after the last use of local. The test is
        // needed because the branch without a multi-cluster setup arrives here with null.
        if (local) local->rel_ref("BvCluster::getMCluster");
        scheddJob->UnLock(fn);
    }
    stream.encode();
    status = bw::DistributeJobAnswer{result}.encode(stream) && stream.endofrecord(TRUE);
    releaseJob(scheddJob, fn);
    // releaseJob may have deleted the job, so the member must not keep pointing at it.
    scheddJob = nullptr;
}

int DistributeJobInboundTransaction::distributeJob(BvMCluster* local) {
    static const char* fn = "int DistributeJobInboundTransaction::distributeJob(BvMCluster*)";
    SqDaemon* d = SqDaemon::of(arg);
    auto svc = remoteJobServices(d);
    Job* job = scheddJob->job;
    std::vector<SubmitRemoteJobOutboundTransaction*> txs;
    std::vector<BvMCluster*> served;
    string servedText;
    // A failure is reported under the id of the job's first step. A job without steps has no id to
    // report under, so nothing is queued for it.
    auto reportCluster = [&](const string& name) {
        Step* first = job->firstStep();
        if (!first) return;
        svc->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), name, 0));
    };
    // This pass sorts the names and builds transactions but sends no copy. With names A, B and C,
    // where B is not configured and C has no inbound hosts, txs ends up holding A's transaction
    // while B and C are each reported as failed.
    for (const string& name : clusterNames) {
        const BvMCluster::Remote* r = remoteNamed(local, name);
        if (!r) {
            dprintfx(D_ALWAYS, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob", name.c_str());
            reportCluster(name);
            continue;
        }
        if (r->usage.inbound_hosts.empty()) {
            dprintfx(D_ALWAYS, 1, 134, "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     "DistributeJob", name.c_str());
            reportCluster(name);
            continue;
        }
        servedText += name + "  ";
        auto* tx = new SubmitRemoteJobOutboundTransaction(transNumber(Trans::RemoteJobCmd), BV_SOCK_STREAM, scheddJob,
                                                          r->usage.inbound_hosts, string("DistributeJob"), svc, name);
        tx->distributeFlag = 1;
        tx->clusterName = name;
        // This reference belongs to the method itself. It keeps the transaction valid through
        // queueToInbound and reInit in the last loop, whatever they do with it, and is dropped
        // there after the final use.
        int n = tx->get_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, (void*)tx, n);
        // The cluster pointers in served are used until the step walk is over, so each is held
        // until then and released right after that walk.
        r->cluster->get_ref(fn);
        txs.push_back(tx);
        served.push_back(r->cluster);
    }
    dprintfx(D_MUSTER, "SA: %s:sending %s to: %s\n", fn, jobId.c_str(), servedText.c_str());
    if (!served.empty()) {
        UiLink<JobStep>* c = nullptr;
        // The clusters are attached to the steps, and the steps stored, before the loop below
        // queues the first copy. A step therefore already knows its clusters when anything about
        // it leaves the daemon.
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
            auto* st = dynamic_cast<SqStep*>(js);
            if (!st) continue;
            // A step may have no record. The clusters are then still added to the step in memory,
            // but there is nothing to lock or store.
            ScheddStep* rec = d->findStep(st->id(), fn);
            if (rec) rec->Lock(fn);
            st->addStepClusters(served);
            if (rec) {
                d->storeStep(rec, fn);
                // The lock is given up before the reference, since the record may not outlive the
                // release.
                rec->UnLock(fn);
                rec->rel_stepRef(fn);
            }
        }
        for (BvMCluster* m : served) m->rel_ref(fn);
    }
    for (SubmitRemoteJobOutboundTransaction* tx : txs) {
        // A refused queue counts as the first host's failures: the next one is tried, and with
        // none the distribution is reported as failed.
        if (tx->destinations.empty() || svc->queueToInbound(tx->clusterName, tx->destinations[0], tx) != 1) {
            if (tx->destinations.empty())
                dprintfx(D_ALWAYS, "%s: No inbound Schedd is configured for remote cluster %s; the transaction cannot be "
                                   "queued.\n",
                         fn, tx->clusterName.c_str());
            // tries is raised to the limit before reInit, so the current host counts as used up
            // and reInit moves on to the next one instead of repeating it.
            tx->tries = tx->retryLimit;
            tx->reInit(0);
        }
        int n = tx->rel_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, (void*)tx, n);
    }
    return 0;
}

// ---------------------------------------------------------------- SendJobMap (108)

void SendJobMapInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobMapInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    string from = peer ? peer->name() : string("?");
    stream.decode();
    bw::SendJobMapRequest req;
    if (!req.decode(stream)) {
        static const char* const what[] = {
            "%s: SA: Failed to route cluster_name from CM on %s.\n",
            "%s: SA: Failed to route job id from CM on %s for job %s.\n",
            "%s: SA: Failed to route job map flag from CM on %s for job %s.\n",
            "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n",
            "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n",
            "%s: SA: Failed to route cred map buffer from CM on %s for job %s.\n",
        };
        // fieldsRouted is the number of fields read before the failure and so the index of the
        // message. A job id that fails after the cluster name gives 1, the second text. Counts of
        // 6 or more are held at the last entry to stay inside the table.
        int k = req.fieldsRouted < 6 ? req.fieldsRouted : 5;
        dprintfx(D_ALWAYS, what[k], fn, from.c_str(), req.jobId.c_str());
        status = 0;
        return;
    }
    dprintfx(D_MUSTER, "%s: SA: job map and cred map for job %s, cluster %s.\n", fn, req.jobId.c_str(),
             req.cluster.c_str());
    // stored stays 0 on the paths that find no job, no step cluster or no attribute. The answer is
    // still sent in those cases, so the sender can tell a refusal from a broken connection.
    int stored = 0;
    ScheddJob* sj = d->findJob(req.jobId);
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "%s: SA: Job %s not found to receive data from cluster %s.\n", fn, req.jobId.c_str(),
                 req.cluster.c_str());
    } else {
        sj->Lock(fn);
        Step* first = sj->job->firstStep();
        // dynamic_cast passes null through, so a job without steps and a first step of another
        // class both leave st null and end in the branch for a missing cluster entry.
        auto* st = dynamic_cast<SqStep*>(first);
        ScheddStep* rec = st ? d->findStep(st->id(), fn) : nullptr;
        if (rec) rec->Lock(fn);
        int cursor = 0;
        SqClusterAttribute* a = nullptr;
        // stepCluster sets cursor to the place of the named cluster, and clusterAttribute then
        // reads the attribute at that place. The two calls must stay in this order.
        if (!st || !st->stepCluster(req.cluster, cursor)) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain a cluster entry for %s.\n", fn,
                     st ? st->id().c_str() : req.jobId.c_str(), req.cluster.c_str());
        } else if (!(a = st->clusterAttribute(cursor))) {
            dprintfx(D_ALWAYS, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", fn,
                     st->id().c_str(), req.cluster.c_str());
        } else {
            // The job map is always what came (none takes the cluster out); the cred map only
            // when one came.
            if (req.hasJobMap) a->jobMap = req.jobMap;
            else a->jobMap.reset();
            if (req.hasCredMap) a->credMap = req.credMap;
            // The step is written while its record is still locked and before the answer 1 goes
            // out, so the sender is not told of maps that storeStep has yet to handle.
            if (rec) d->storeStep(rec, fn);
            stored = 1;
        }
        if (rec) {
            rec->UnLock(fn);
            rec->rel_stepRef(fn);
        }
        sj->UnLock(fn);
    }
    releaseJob(sj, fn);
    stream.encode();
    status = bw::SendJobMapAnswer{stored}.encode(stream) && stream.endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "%s: SA: Failed to send ack to CM on %s for job %s.\n", fn, from.c_str(),
                          req.jobId.c_str());
}

// ---------------------------------------------------------------- LocalResources (109)

void LocalResourcesInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ LocalResourcesTx\n");
    status = SqDaemon::of(arg)->receiveLocalResources(stream, peer, this);
}

namespace {
// Whether the peer is a central manager of the cluster the request names: the TLS listener
// found the peer's cluster from its certificate and address, and the gateway's roles say
// whether it is one of that cluster's central managers.
bool fromCentralManagerOf(const string& cluster, Machine* peer, BvMCluster* mc) {
    // requestCluster belongs to the request being served, so this check has to run while that
    // request is handled. The peer must then also be listed as a gateway of the cluster; a gateway
    // with several roles passes as long as the central manager bit is among them.
    if (!mc || !peer || brev::requestCluster() != cluster.str()) return false;
    const BvGateway* g = mc->gateway(peer->name());
    return g && (g->roles & BV_GATEWAY_CM);
}
}  // namespace

int SqDaemon::receiveLocalResources(BvStream& s, Machine* peer, LocalResourcesInboundTransaction* t) {
    static const char* fn = "int SqDaemon::receiveLocalResources(BvStream&, BvMachine*, LocalResourcesInboundTransaction*)";
    string from = peer ? peer->name() : string("?");
    s.decode();
    bw::LocalResourcesRequest req;
    // Just the head is decoded here: step id, cluster and dispatch time. The step body stays in
    // the stream for decodeStep further down. Nothing is locked or referenced yet, so a bad head
    // can return directly.
    if (!req.decodeHead(s)) {
        if (req.fieldsRouted == 0) dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", fn, from.c_str());
        else if (req.fieldsRouted == 1) dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", fn, from.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", fn,
                     from.c_str(), req.cluster.c_str(), req.stepId.c_str());
        return 0;
    }
    const string& id = req.stepId;
    const string& cname = req.cluster;
    std::string when = brev::dispatchTimeText(req.dispatchTime);
    ScheddStep* rec = findStep(id, fn);
    SqStep* st = rec ? rec->step : nullptr;
    // A record without a step is not locked. The unlock at the end tests the same st, so the two
    // stay paired, while the record's reference is released on rec alone.
    if (st) rec->Lock(fn);
    BvCluster* cfg = BvConfig::this_cluster;
    BvMCluster* cluster = cfg ? cfg->getRemoteCluster(cname) : nullptr;
    if (!cluster)
        dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", fn,
                 cname.c_str());
    int reply = bw::LocalResourcesAnswer::Accepted;
    SqClusterAttribute* attr = nullptr;
    // What the sending cluster's central manager is told of a refusal (after the step is read).
    enum { TellNothing, TellUnknownStep, TellReset, TellRemoved } tell = TellNothing;
    // The sender is checked before the step is looked at. A peer that fails gets a refusal in
    // which tell stays TellNothing, so it learns nothing of the step's state and triggers no
    // report to a central manager.
    if (cluster && !fromCentralManagerOf(cname, peer, cluster)) {
        // Only the central manager of the cluster the request names gives that cluster's machines.
        dprintfx(D_ALWAYS, "%s: Resources for step %s of cluster %s from %s refused: the sender is not a central manager "
                           "of cluster %s.\n",
                 fn, id.c_str(), cname.c_str(), from.c_str(), cname.c_str());
        reply = bw::LocalResourcesAnswer::Refused;
    } else if (!cluster) {
        reply = bw::LocalResourcesAnswer::Refused;
    } else if (!st) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", fn, id.c_str(),
                 from.c_str(), cname.c_str());
        reply = bw::LocalResourcesAnswer::Refused;
        tell = TellUnknownStep;
    } else if (st->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", fn, id.c_str(),
                 st->stateName());
        reply = bw::LocalResourcesAnswer::Refused;
        tell = TellReset;
    } else {
        int cursor = 0;
        if (!st->stepCluster(cname, cursor)) {
            dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", fn, cname.c_str(), id.c_str());
            reply = bw::LocalResourcesAnswer::Refused;
            tell = TellRemoved;
        } else if (!(attr = st->clusterAttribute(cursor))) {
            dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", fn, cname.c_str(), id.c_str());
            reply = bw::LocalResourcesAnswer::Refused;
            tell = TellRemoved;
        } else if (attr->machineCount() > 0) {
            dprintfx(D_ALWAYS, "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). %d "
                               "machines have already been received from cluster %s.\n",
                     fn, from.c_str(), cname.c_str(), id.c_str(), when.c_str(), attr->machineCount(), cname.c_str());
            reply = bw::LocalResourcesAnswer::Refused;
            // attr is non-null here but no reference was taken for it. Clearing it keeps the
            // release at the end from dropping a reference that another holder owns.
            attr = nullptr;
        } else {
            // This reference holds the attribute through the start below, which may vacate the
            // step. It is released near the end whether or not the machines were taken.
            attr->get_ref(fn);
        }
    }
    if (cluster) {
        // The central manager forgets a step this daemon does not hold, resets its share of a
        // step that is past its start, and drops a step its cluster takes no part in.
        if (tell == TellUnknownStep) tellCMUnknownStep(id, cluster);
        else if (tell == TellReset) queueRemoteReset(cluster);
        else if (tell == TellRemoved) tellCM(rec, Trans::RemoteCMJobStatus, cluster);
        cluster->rel_ref("BvCluster::getRemoteCluster");
    }

    // The step is read into a record of its own: of what a cluster sends only its machines are
    // taken, so another cluster never rewrites the step itself.
    Step* got = Step::createNew();
    got->get_ref(fn);
    req.step = got;
    // The route word selects how the step body is read. It is saved and put back right after the
    // decode, on success and failure alike, so the answer is encoded under the stream's own
    // setting.
    unsigned word = s.routeWord();
    s.setRouteWord(bw::kLocalResourcesRoute);
    // The body is read even when the reply is already a refusal. The request has to be consumed in
    // full before the stream turns round to encode the answer.
    bool decoded = req.decodeStep(s) != 0;
    s.setRouteWord(word);
    if (!decoded) {
        dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", fn, id.c_str(), from.c_str(),
                 cname.c_str());
        // The step was read into a record of its own: nothing of the step changed, and the
        // central manager hears that its machines were not taken (it may send them again).
        reply = bw::LocalResourcesAnswer::Refused;
    } else {
        for (const StepMachine& sm : got->machines())
            if (sm.machine) t->machines.push_back(sm.machine);
    }
    // Both tests are needed. A failed decode turns the reply into a refusal while attr is still
    // set and referenced, and a step that was refused earlier has no attr.
    if (reply == bw::LocalResourcesAnswer::Accepted && attr) {
        dprintfx(D_JOB, "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n", fn,
                 from.c_str(), cname.c_str(), id.c_str(), when.c_str());
        for (BvMachine* m : t->machines) attr->addMachine(m);
        attr->state = Step::PENDING;
        // The dispatch time is recorded before a possible start, because startScaleAcrossStep
        // first checks that the times match.
        attr->dispatchTime = req.dispatchTime;
        // The machines survive a restart of the daemon with the step. When they start it, the
        // start's own record of the step (with these machines) reaches the disk before any
        // order leaves, and only a start that did not get that far stores the step here.
        bool starts = st->everyClusterHasMachines() && (st->flags & 0x40000);
        // Take a step on clusters A and B whose start order has come. A's machines arrive first, B
        // still has none, so starts is false and the step is stored here. When B's arrive, starts
        // is true and the step goes on to the start instead.
        if (!starts) storeStep(rec, fn);
        if (starts) {
            st->cancelSATimer();
            // The start's result becomes the answer, so the cluster that sent the last machines
            // also hears whether the step started.
            reply = startScaleAcrossStep(rec, st);
            if (reply != 1) storeStep(rec, fn);
        }
    }
    got->rel_ref(fn);
    s.encode();
    int sent = bw::LocalResourcesAnswer{reply}.encode(s) && s.endofrecord(TRUE);
    if (!sent)
        dprintfx(D_JOB, "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n", fn,
                 from.c_str(), cname.c_str(), id.c_str(), when.c_str());
    if (attr) attr->rel_ref(fn);
    if (st) rec->UnLock(fn);
    if (rec) rec->rel_stepRef(fn);
    return sent;
}

// ---------------------------------------------------------------- the start order (110)

int SqDaemon::dispatchScaleAcross(BvStream& s, ScheddStep* rec, SqStep* st, const std::vector<string>& clusters) {
    static const char* fn = "int SqDaemon::dispatchScaleAcross(BvStream&, ScheddStep*, SqStep*, Vector<string>&)";
    // The bit is set before the clusters are examined. If machines are still missing,
    // receiveLocalResources finds it set when the last ones arrive and starts the step itself.
    st->flags |= 0x40000;
    std::vector<BvMCluster*> removed;
    int cursor = 0;
    // Clusters that the order does not name are collected first and removed after the loop,
    // because removing one here would change the list under the cursor.
    for (BvMCluster* c = st->firstStepCluster(cursor); c && st->clusterAttribute(cursor); c = st->nextStepCluster(cursor)) {
        bool named = false;
        for (const string& n : clusters) named = named || n == c->name();
        if (named) {
            dprintfx(D_MUSTER, "%s: Dispatching step %s on cluster %s.\n", fn, rec->stepId.c_str(), c->name().c_str());
        } else {
            dprintfx(D_MUSTER, "%s: Removing cluster %s from step %s.\n", fn, c->name().c_str(), rec->stepId.c_str());
            removed.push_back(c);
        }
    }
    // The references keep the removed clusters valid once the step has let go of them. Their names
    // and central managers are still needed for the report below.
    for (BvMCluster* c : removed) c->get_ref(fn);
    st->removeStepClusters(removed);
    for (BvMCluster* c : removed) {
        dprintfx(D_MUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", fn, c->name().c_str(),
                 rec->stepId.c_str());
        tellCM(rec, Trans::RemoteCMJobStatus, c);
        c->rel_ref(fn);
    }
    // One cluster without machines is enough to wait. With 4 machines from A and 0 from B, the
    // time-out is armed, the step is stored and 1 is returned: the order is accepted although
    // nothing has started yet.
    for (StepCluster& sc : st->getStepClusters()) {
        if (sc.attribute && sc.attribute->machineCount() == 0) {
            st->startSATimer(rec, this);
            storeStep(rec, fn);
            return 1;
        }
    }
    st->cancelSATimer();
    // The start runs with the route word at 0. The old value is put back whatever the start
    // returns, so the caller finds the stream as it left it.
    unsigned word = s.routeWord();
    s.setRouteWord(0);
    int rc = startScaleAcrossStep(rec, st);
    s.setRouteWord(word);
    return rc;
}

int SqDaemon::startScaleAcrossStep(ScheddStep* rec, SqStep* st) {
    static const char* fn = "int SqDaemon::startScaleAcrossStep(ScheddStep*, SqStep*)";
    // Both triggers end here: the order that comes after the last machines, and the last machines
    // that come after the order. Unequal dispatch times mean the machines do not belong to one and
    // the same dispatch, so the step is vacated and -1 returned.
    if (!st->matchingDispatchTimes()) {
        vacateStep(rec, nullptr);
        return -1;
    }
    dprintfx(D_MUSTER, "%s: All clusters are ready to start step %s.\n", fn, rec->stepId.c_str());
    // The step runs on its clusters' machines, the master machine first.
    st->collectClusterMachines();
    // The reordering works on the list that collectClusterMachines has just built, so it has to
    // come second.
    st->moveMasterMachineToFront();
    int rc = initiateStepStart(rec, st);
    // The bit is cleared for a failed start as well as a good one. A timer thread that wakes later
    // finds it gone and leaves the step alone.
    st->flags &= ~0x40000;
    if (rc != 1) return rc;
    tellCM(rec, Step::PENDING);
    return 1;
}

// ---------------------------------------------------------------- reports to the step clusters

namespace {
// The report to another cluster's central manager for a report to this cluster's; none for a
// report that has no remote form.
bool remoteReport(int localReport, Trans& remote) {
    // A start and a resume share one remote form. On false, remote is left unset and the caller
    // must not read it; tellStepClusters returns before it would.
    switch (static_cast<Trans>(localReport)) {
    case Trans::CMReject: remote = Trans::RemoteCMReject; return true;
    case Trans::JobStarted:
    case Trans::JobResumed: remote = Trans::RemoteJobStarted; return true;
    case Trans::CMJobStatus: remote = Trans::RemoteCMJobStatus; return true;
    case Trans::JobVacated: remote = Trans::RemoteJobVacated; return true;
    case Trans::CMCompletion: remote = Trans::RemoteCMCompletion; return true;
    case Trans::JobPending: remote = Trans::RemoteJobPending; return true;
    default: return false;
    }
}
}  // namespace

void SqDaemon::tellStepClusters(ScheddStep* rec, int localReport) {
    SqStep* st = rec ? rec->step : nullptr;
    Trans remote;
    if (!st || !remoteReport(localReport, remote)) return;
    int cursor = 0;
    // The local cluster is passed over because these are the remote forms of a report; the others
    // are tried one by one through tellCM.
    for (BvMCluster* c = st->firstStepCluster(cursor); c; c = st->nextStepCluster(cursor))
        if (!c->isLocal()) tellCM(rec, remote, c);
}

void SqDaemon::tellCM(ScheddStep* rec, Trans remoteReport, BvMCluster* cluster) {
    static const char* fn = "void SqDaemon::tellCM(ScheddStep*, Step::state_code, BvMCluster*)";
    if (!rec || !cluster) return;
    // Both flags are required. Without them the report is logged and dropped, not kept for the
    // time when the cluster comes back.
    if (!cluster->flagIsSet(BvMCluster::CLUSTER_UP) || !cluster->flagIsSet(BvMCluster::CM_KNOWN)) {
        dprintfx(D_MUSTER, "%s: %s for step %s not sent to cluster %s: the cluster is down or its central manager is "
                           "not known.\n",
                 fn, transaction_name(transNumber(remoteReport)), rec->stepId.c_str(), cluster->name().c_str());
        return;
    }
    cluster->queueCM(new JobStatusOutboundTransaction(remoteReport, rec->stepId, rec->step ? rec->step->dispatchTime : 0));
}

void SqDaemon::tellCMUnknownStep(const string& stepId, BvMCluster* cluster) {
    if (!cluster) return;
    dprintfx(D_JOB, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.c_str());
    // There is no step record to take data from, so the report carries the bare id and a dispatch
    // time of 0.
    cluster->queueCM(new JobStatusOutboundTransaction(Trans::RemoteCMJobStatus, stepId, 0));
}

// ---------------------------------------------------------------- the time-out

struct ScaleAcrossTimer {
    // mu guards the fields below, which the waiting thread shares with startSATimer, cancelSATimer
    // and saTimerWaiting.
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;    // a thread waits
    bool cancelled = false;
    unsigned generation = 0; // one per arming
    // The steady clock is used so that a change of the system's time neither shortens nor
    // stretches the wait.
    std::chrono::steady_clock::time_point deadline;
};

void SqStep::startSATimer(ScheddStep* rec, SqDaemon* d) {
    static const char* fn = "void SqStep::startSATimer(ScheddStep*)";
    if (!_saTimer) _saTimer = std::make_shared<ScaleAcrossTimer>();
    // The thread captures this shared pointer, so the mutex and condition variable live until it
    // is done with them, even if the step has gone by then.
    std::shared_ptr<ScaleAcrossTimer> t = _saTimer;
    BvCluster* cfg = BvConfig::this_cluster;
    long long seconds = cfg ? cfg->scaleAcrossTimeout() : 300;
    unsigned gen;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->cancelled = false;
        t->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The new number makes an older expiry recognisable. A thread that ran out under
        // generation 1 and then waits for the step's lock finds 2 after a new arming and does
        // nothing.
        gen = ++t->generation;
        if (t->waiting) {
            // One thread per waiting step: the one that waits takes the new time.
            t->cv.notify_all();
            return;
        }
        t->waiting = true;
    }
    // This reference is for the thread and is taken before it starts, so the record cannot vanish
    // in between. The thread releases it as its last use of the record, or the failure branch
    // below does.
    rec->get_stepRef(fn);
    std::string name = "Scale across timer for step " + rec->stepId.str();
    (void)gen;
    int rc = Thread::startFn(
        [t, rec, d] {
            static const char* label = "void SqStep::scaleAcrossTimer(ScheddStep*)";
            unsigned mine;
            bool ranOut;
            {
                // The loop tests the deadline again after each wake-up, which covers spurious ones
                // and new armings. Armed for 300 seconds and armed again after 200, the thread
                // wakes, sees the deadline at 500 and goes on waiting.
                std::unique_lock<std::mutex> g(t->mu);
                while (!t->cancelled && std::chrono::steady_clock::now() < t->deadline) t->cv.wait_until(g, t->deadline);
                ranOut = !t->cancelled;
                mine = t->generation;
                // waiting is cleared under the same lock that read the generation. An arming after
                // this point sees false and starts a thread of its own; one before it was already
                // seen by the loop.
                t->waiting = false;
            }
            // mu is free again before the step is locked. receiveLocalResources calls
            // cancelSATimer, which takes mu, with the step locked, so holding mu here while
            // waiting for that lock could deadlock.
            Thread::gainControl();
            rec->Lock(label);
            SqStep* st = rec->step;
            bool current;
            {
                std::lock_guard<std::mutex> g(t->mu);
                current = mine == t->generation;
            }
            // The step may have moved on while this thread waited for the lock. It is vacated if
            // the time really ran out, no newer arming exists, the start is still outstanding and
            // some cluster has no machines.
            if (ranOut && current && st && (st->flags & 0x40000)) {
                for (StepCluster& sc : st->getStepClusters()) {
                    if (sc.attribute && sc.attribute->machineCount() == 0) {
                        dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", label, rec->stepId.c_str());
                        d->vacateStep(rec, nullptr);
                        // One missing cluster decides for the whole step, and vacating may alter
                        // the list being walked, so the loop ends here.
                        break;
                    }
                }
            }
            rec->UnLock(label);
            rec->rel_stepRef(label);
            Thread::loseControl();
        },
        name.c_str());
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> g(t->mu);
            // With waiting back at false, a later startSATimer tries to start a thread again
            // instead of relying on one that does not exist.
            t->waiting = false;
            t->cancelled = true;
        }
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", fn, rec->stepId.c_str());
        rec->rel_stepRef(fn);
    }
}

void SqStep::cancelSATimer() {
    if (!_saTimer) return;
    std::lock_guard<std::mutex> g(_saTimer->mu);
    // The thread is woken but not joined. It finishes by itself and releases its step reference,
    // so a caller that holds the step's lock does not block on it.
    _saTimer->cancelled = true;
    _saTimer->cv.notify_all();
}

bool SqStep::saTimerWaiting() {
    if (!_saTimer) return false;
    std::lock_guard<std::mutex> g(_saTimer->mu);
    return _saTimer->waiting;
}
