// Clusters that fail and come back. This cluster's central manager tells the scheduler daemon
// that a cluster stopped answering (ClusterFailure: it is marked down and the steps named are
// vacated) or answers again (RefetchJobsTx: it is marked up and its central manager asked to
// reset, RemoteResetCM), and another cluster's central manager fetches its share of the
// scale-across jobs again (RemoteSendAllJobs).
#include "schedd/SqClusterFailure.h"

#include <algorithm>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "daemon/SenderRule.h"
#include "model/JobStepsReadLock.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "schedd/SqClusterAttribute.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqTransactions.h"
#include "thread/Thread.h"
#include "wire/ClusterRecoveryMessages.h"

namespace {

// What the vacating thread owns.
struct VacateArgs {
    // The step ids are a heap vector owned together with this struct: forceVacatesThread deletes
    // both at its end, or clusterFailure does when the thread did not start.
    SqDaemon* daemon;
    std::vector<string>* stepIds;
};

// The share of a step that belongs to one cluster: its machines, in order, and the step
// cluster's job map and cred map (null when it has none). False when the step has no step
// cluster of that name.
bool stepClusterShare(SqStep* st, const string& name, std::vector<string>& machines, const string*& jobMap,
                      const string*& credMap) {
    // After a match the cursor is one past the entry found, which is what clusterAttribute
    // expects: a cluster at index 0 leaves it at 1, and clusterAttribute(1) reads entry 0.
    int cursor = 0;
    if (!st->stepCluster(name, cursor)) return false;
    SqClusterAttribute* a = st->clusterAttribute(cursor);
    if (!a) return false;
    for (const StepMachine& sm : a->machines())
        if (sm.machine) machines.push_back(sm.machine->name());
    // These point into the attribute and are not copies, so they hold only while the attribute and
    // its maps stay. SqDaemon::remoteSendAllJobs uses them before it gives up the job's lock.
    jobMap = a->jobMap ? &*a->jobMap : nullptr;
    credMap = a->credMap ? &*a->credMap : nullptr;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- RefetchJobsTx

void RefetchJobsInboundTx::do_command() {
    static const char* fn = "virtual void RefetchJobsInboundTx::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RefetchJobsTx\n");
    brev::wire::RefetchJobsRequest r;
    stream.decode();
    // A request with an unknown `which` is refused like one that cannot be read, since
    // refetchClusters would treat any value other than AllClusters as a list of names. No
    // acknowledgement is sent then.
    if (!r.decode(stream) || (r.which != r.AllClusters && r.which != r.Listed)) {
        dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
        status = 0;
        return;
    }
    SqDaemon::of(arg)->refetchClusters(r.which, r.clusters);
    stream.encode();
    status = brev::wire::RecoveryAck{}.encode(stream) && stream.endofrecord(TRUE) ? 1 : 0;
}

// Queues a reset to the remote clusters that are up and whose central manager is known. For
// AllClusters they must be scale-across as well, and nothing is marked up. For a list only the
// named clusters count, scale-across or not, and they are marked up first. Names that match no
// remote cluster have no effect.
void SqDaemon::refetchClusters(int which, const std::vector<string>& clusters) {
    static const char* fn = "virtual void RefetchJobsInboundTx::do_command()";
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* local = c ? c->getMCluster() : nullptr;
    if (!local) {
        dprintfx(D_MUSTER, "%s: Multi-cluster environment is not configured.\n", fn);
        return;
    }
    const int ready = BvMCluster::CLUSTER_UP | BvMCluster::CM_KNOWN;
    for (const BvMCluster::Remote& r : local->remoteClusters()) {
        BvMCluster* mc = r.cluster;
        if (!mc || mc == local || mc->isLocal()) continue;
        if (which == brev::wire::RefetchJobsRequest::AllClusters) {
            // The mask and the comparison use the same bits, so that all three flags must be set;
            // a plain test of the mask would accept a cluster with just one of them.
            if ((mc->flags() & (ready | BvMCluster::SCALE_ACROSS)) != (ready | BvMCluster::SCALE_ACROSS)) continue;
        } else {
            if (std::find(clusters.begin(), clusters.end(), mc->name()) == clusters.end()) continue;
            // A cluster that was down is asked for its central manager again before its reset.
            if (mc->set_cluster_up(1)) {
                dprintfx(D_MUSTER, "%s: Cluster %s is marked up.\n", fn, mc->name().c_str());
                c->requestRemoteCMContact(mc);
            }
            // The flags are read only now, after set_cluster_up may have changed them. A cluster
            // that has come up but whose central manager is still unknown gets no reset in this
            // call.
            if ((mc->flags() & ready) != ready) continue;
        }
        dprintfx(D_MUSTER, "%s: Queuing reset to cluster %s.\n", fn, mc->name().c_str());
        queueRemoteReset(mc);
    }
    // Gives back the reference getMCluster took. The loop leaves a cluster out with `continue` and
    // never returns, so this line is reached whenever `local` was found.
    local->rel_ref(fn);
}

void SqDaemon::queueRemoteReset(BvMCluster* cluster) {
    if (cluster) cluster->queueCM(new ResetCMOutboundTransaction(Trans::RemoteResetCM));
}

// The contact learned from the cluster is preferred; the first configured central manager stands
// in while there is none. With neither, the result is null, so callers must test it.
MachineQueue* SqDaemon::clusterCMQueue(BvMCluster* cluster) {
    if (!cluster) return nullptr;
    string cm = cluster->cmContact();
    if (cm.empty() && !cluster->centralManagers().empty()) cm = cluster->centralManagers()[0];
    return cm.empty() ? nullptr : clusterQueue(cm, cluster->cmSslPort());
}

// ---------------------------------------------------------------- ClusterFailure

void ClusterFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ ClusterFailure\n");
    string from = peer ? peer->name() : string("");
    auto* r = new brev::wire::ClusterFailureRequest;
    stream.decode();
    if (!r->decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, from.c_str());
        delete r;
        status = 0;
        return;
    }
    dprintfx(D_MUSTER, "%s: Received cluster name %s from Central Manager on %s.\n", fn, r->cluster.c_str(),
             from.c_str());
    // The acknowledgement goes out before any step is vacated, so the sender does not wait for
    // step locks. If it cannot be sent, the failure is still acted on; only the status tells.
    stream.encode();
    status = brev::wire::RecoveryAck{}.encode(stream) && stream.endofrecord(TRUE) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, r->cluster.c_str());
    // The ids are moved out and the cluster name copied before the request is deleted. The vector
    // is handed to clusterFailure, which owns it from then on; it must not be used or deleted here
    // afterwards.
    auto* steps = new std::vector<string>(std::move(r->stepIds));
    string cluster = r->cluster;
    delete r;
    SqDaemon::of(arg)->clusterFailure(cluster, steps);
}

// Takes ownership of `stepIds`. The vacating runs in a thread of its own because it takes each
// step's lock in turn and may have to wait for it. An empty list still starts the thread, which
// then only frees its arguments.
void SqDaemon::clusterFailure(const string& cluster, std::vector<string>* stepIds) {
    static const char* fn = "virtual void ClusterFailureInboundTransaction::do_command()";
    BvCluster* c = BvConfig::this_cluster;
    // An unknown cluster changes no flag; its steps are vacated all the same.
    if (BvMCluster* mc = c ? c->getRemoteCluster(cluster) : nullptr) {
        startClusterDownThread(mc);
        mc->rel_ref(fn);
    }
    auto* a = new VacateArgs{this, stepIds};
    int rc = Thread::start(Thread::default_attrs, forceVacatesThread, a, 0, "SqDaemon::forceVacatesThread");
    // When the thread did not start, nobody else will free the arguments, so it is done here.
    // After a successful start they belong to the thread, which may already have deleted them.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
        delete a->stepIds;
        delete a;
    }
}

void SqDaemon::forceVacatesThread(void* args) {
    static const char* fn = "static void SqDaemon::forceVacatesThread(void*)";
    auto* a = static_cast<VacateArgs*>(args);
    for (const string& id : *a->stepIds) {
        ScheddStep* s = a->daemon->findStep(id, fn);
        if (!s) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, id.c_str());
            // An id without a step is logged and passed over, so that the remaining steps are
            // still vacated. No reference was obtained, so there is none to release.
            continue;
        }
        dprintfx(D_MUSTER, "%s: Found corresponding ScheddStep for %s.\n", fn, id.c_str());
        s->Lock(fn);
        // Tested under the lock, because the step object may be gone from the record by the time
        // the lock is held.
        if (s->step) a->daemon->vacateStep(s, nullptr);
        s->UnLock(fn);
        // Balances the reference from findStep. It comes after the unlock, since dropping the last
        // reference first could destroy the lock that is still to be released.
        s->rel_stepRef(fn);
    }
    delete a->stepIds;
    delete a;
}

// ---------------------------------------------------------------- RemoteSendAllJobs

int SendAllJobsInboundTransaction::enableRoute(Element* e) {
    if (!remote || !e || e->sub_type() != BV_TYPE_MACHINE) return 1;
    auto* m = dynamic_cast<Machine*>(e);
    if (!m) return 1;
    for (const string& n : machineNames)
        if (n == m->name()) return 1;
    return 0;
}

void SendAllJobsInboundTransaction::remoteSendAllJobs() {
    static const char* fn = "virtual void SendAllJobsInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    brev::wire::RemoteSendAllJobsRequest r;
    stream.decode();
    if (!r.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Failed to receive cluster name.\n", fn);
        status = 0;
        return;
    }
    // A central manager fetches its own cluster's share only: the cluster its certificate names.
    const std::string& from = brev::requestCluster();
    // Compared before anything is looked up or drained, so a refused request changes no queue and
    // receives no list.
    if (r.cluster.str() != from) {
        dprintfx(D_ALWAYS, "%s: Cluster %s asked for the jobs of cluster %s; refused.\n", fn, from.c_str(),
                 r.cluster.c_str());
        status = 0;
        return;
    }
    BvCluster* c = BvConfig::this_cluster;
    if (BvMCluster* mc = c ? c->getRemoteCluster(r.cluster) : nullptr) {
        // Reports to that central manager wait until it has the list (RemoteEnableNegotiatorQueue).
        if (MachineQueue* q = d->clusterCMQueue(mc)) q->drainQueue();
        mc->rel_ref(fn);
    }
    // Turns on the machine filter of enableRoute for just this list. It is cleared right after, so
    // that later routing on this transaction is not filtered by machine names.
    remote = true;
    stream.encode();
    int count = d->remoteSendAllJobs(stream, r.cluster, machineNames);
    remote = false;
    if (brev::wire::RemoteJobListAnswer::encodeEnd(stream, count) && stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: %s completed, sent %d jobs.\n", fn, "RemoteSendAllJobs", count);
        status = 1;
    } else {
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n", fn,
                 peer ? peer->name().c_str() : "", "RemoteSendAllJobs");
        status = 0;
    }
}

// Writes the scale-across jobs that have a step cluster named `clusterName`, each followed by that
// cluster's job map and cred map, and returns how many went out whole. machineNames is the list
// enableRoute filters by: it is set anew for each job sent and emptied at the end.
int SqDaemon::remoteSendAllJobs(BvStream& s, const string& clusterName, std::vector<string>& machineNames) {
    static const char* fn = "int SqDaemon::remoteSendAllJobs(BvStream&, string&)";
    std::vector<ScheddJob*> jobs = selectJobs([](ScheddJob*) { return true; }, fn);
    // Must be set before the first job: SqStep::encodeOwnFields reads the route word and, for
    // scheduler to central manager, adds the names of the step clusters that have a job map.
    s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::RemoteSendAllJobs));
    int count = 0;
    bool failed = false;
    for (ScheddJob* j : jobs) {
        // After a failure nothing more is written, but the loop runs on, because every job
        // selected holds a reference that has to be released below.
        if (!failed && j->job) {
            j->ShareLock(fn);
            // The job's first step alone decides whether the job is scale-across and what the
            // cluster's share is.
            auto* first = dynamic_cast<SqStep*>(j->job->firstStep());
            StepVars* v = first ? first->stepVars() : nullptr;
            std::vector<string> machines;
            const string* jobMap = nullptr;
            const string* credMap = nullptr;
            if (v && (v->flags & StepVars::SV_SCALE_ACROSS) &&
                stepClusterShare(first, clusterName, machines, jobMap, credMap)) {
                // Set before the job is routed, as enableRoute looks at it during the routing. The
                // previous job's names are replaced, so they cannot let that job's machines
                // through here.
                machineNames = std::move(machines);
                string id = j->job->id();
                dprintfx(D_MUSTER, "%s: Routing job %s to cluster %s.\n", fn, id.c_str(), clusterName.c_str());
                bool ok;
                {
                    // This read lock covers only the routing of the job and ends with the block,
                    // before the second one is taken for the maps.
                    JobStepsReadLock held(j->job);
                    Element* e = j->job;
                    ok = s.route(e) != 0;
                }
                if (ok) {
                    JobStepsReadLock held(first);
                    ok = brev::wire::RemoteJobListAnswer::encodeMaps(s, jobMap, credMap) != 0;
                }
                if (ok) {
                    // Counted only when both the job and its maps were written; a job whose maps
                    // failed is not in the number that ends the answer.
                    ++count;
                } else {
                    dprintfx(D_ALWAYS, "%s: Error encountered routing job %s to cluster %s.\n", fn, id.c_str(),
                             clusterName.c_str());
                    failed = true;
                }
            }
            j->UnLock(fn);
        }
        j->rel_ref(fn);
    }
    machineNames.clear();
    return count;
}
