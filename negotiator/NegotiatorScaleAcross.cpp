// Scale-across at the central manager: one job step on machines of several clusters. What is
// sent when, and why, is docs/scale-across.md; in short:
//   main cluster:   a scale-across job arrives -> DistributeJob (173) naming the member
//                   clusters, then SendJobMap (108) for each; every member's maps stored ->
//                   ScaleAcrossDispatch (110), and again when the step is vacated or rejected;
//                   a member that stops answering -> ClusterFailure (187), one that answers
//                   again -> RefetchJobsTx (116)
//   member cluster: the distributing copy's step is matched here and its machines go to the
//                   owning daemon of the main cluster (109); the owner's reports (174-179) free
//                   them; its reset (180), and this manager's own start, fetch the share again
//                   (181) and unblock the owner's queue (182)
#include "negotiator/NegotiatorScaleAcross.h"

#include <algorithm>
#include <set>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "negotiator/Negotiator.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/StepMessages.h"

namespace bw = brev::wire;

namespace {

int stepVarsFlags(Job* job) {
    Step* first = job ? job->firstStep() : nullptr;
    StepVars* v = first ? first->stepVars() : nullptr;
    return v ? v->flags : 0;
}

string localClusterName() {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getMCluster() : nullptr;
    if (!mc) return string();
    string n = mc->name();
    mc->rel_ref(__PRETTY_FUNCTION__);
    return n;
}

// The dispatch time every cluster gives the step: the same for all without a word between
// them (the job's submission time).
int commonDispatchTime(Job* job) { return job && job->submitTime > 0 ? job->submitTime : 1; }

}  // namespace

// ---------------------------------------------------------------- the exchange

NegotiatorExchange::NegotiatorExchange(Trans number, int receiver, std::function<bool(BvStream&)> body,
                                       std::function<bool(BvStream&)> answer, int limit, std::function<void()> atEnd)
    : OutboundTransAction(number, BV_SOCK_STREAM), body_(std::move(body)), answer_(std::move(answer)), limit_(limit),
      atEnd_(std::move(atEnd)) {
    senderKind = BV_NEGOTIATOR;
    receiverKind = receiver;
}

NegotiatorExchange::~NegotiatorExchange() {
    if (atEnd_) atEnd_();
}

void NegotiatorExchange::do_command() {
    BvStream& s = *stream;
    s.encode();
    s.setRouteWord(routeFlag());
    bool sent;
    {
        // The queue to the other cluster runs without the control; the request is written
        // from this manager's records under it, and the answer is awaited without it (the
        // answer's reader takes it where it changes the records).
        WithControl c;
        sent = body_(s) && s.endofrecord(TRUE);
    }
    if (!sent) {
        dprintfx(D_ALWAYS, "SA: Cannot send %s to %s. Will retry.\n", transaction_name(number),
                 machine ? machine->name().c_str() : "?");
        status = 0;
        return;
    }
    if (!answer_) return;
    s.decode();
    if (!answer_(s)) {
        dprintfx(D_ALWAYS, "SA: No answer to %s from %s. Will retry.\n", transaction_name(number),
                 machine ? machine->name().c_str() : "?");
        status = 0;
        return;
    }
    s.skiprecord();
}

OutboundTransAction::_reinit_rc NegotiatorExchange::reInit(int attempt) {
    if (attempt < limit_) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "SA: %s could not be sent %d times. Giving up.\n", transaction_name(number), attempt);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- member: the owner's word

namespace negotiator {

void RemoteStepReportIn::do_command() {
    Trans report = routeTrans(stream.routeWord());
    string stepId;
    int dispatchTime = 0;
    stream.decode();
    if (!stream.route(stepId) || !stream.route(dispatchTime)) {
        dprintfx(D_ALWAYS, "SA: Cannot receive the step of %s from cluster %s.\n", transaction_name(report),
                 brev::requestCluster().c_str());
        status = 0;
        return;
    }
    stream.skiprecord();
    stream.encode();
    int one = 1;
    if (!stream.route(one) || !stream.endofrecord(TRUE)) status = 0;
    // As the same report of a scheduler daemon of this cluster.
    Trans local = Trans::JobPending;
    switch (report) {
        case Trans::RemoteCMReject: local = Trans::CMReject; break;
        case Trans::RemoteJobStarted: local = Trans::JobStarted; break;
        case Trans::RemoteCMJobStatus: local = Trans::CMJobStatus; break;
        case Trans::RemoteJobVacated: local = Trans::JobVacated; break;
        case Trans::RemoteCMCompletion: local = Trans::CMCompletion; break;
        default: local = Trans::JobPending; break;
    }
    dprintfx(D_MUSTER, "SA: %s for step %s from cluster %s.\n", transaction_name(report), stepId.c_str(),
             brev::requestCluster().c_str());
    if (Negotiator* n = Negotiator::theNegotiator) n->stepReport(local, stepId, string());
}

void RemoteResetCMIn::do_command() {
    stream.skiprecord();
    string cluster(brev::requestCluster().c_str());
    string schedd = peer ? peer->name() : string();
    dprintfx(D_MUSTER, "SA: Reset from %s of cluster %s.\n", schedd.c_str(), cluster.c_str());
    if (Negotiator* n = Negotiator::theNegotiator) n->refetchFrom(cluster, schedd);
}

}  // namespace negotiator

// ---------------------------------------------------------------- member

bool Negotiator::distributingCopy(Job* job) { return (stepVarsFlags(job) & StepVars::SV_DISTRIBUTING) != 0; }

void Negotiator::refetchFrom(const string& cluster, const string& schedd) {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getRemoteCluster(cluster) : nullptr;
    if (!mc) return;
    int port = mc->scheddSslPort();
    mc->rel_ref(__PRETTY_FUNCTION__);
    string self = localClusterName();
    auto* fetch = new NegotiatorExchange(
        Trans::RemoteSendAllJobs, BV_SCHEDD,
        [self](BvStream& s) { return bw::RemoteSendAllJobsRequest{self}.encode(s) != 0; },
        [this, cluster, schedd](BvStream& s) {
            bw::RemoteJobListAnswer list;
            if (!list.decode(s)) return false;
            dprintfx(D_ALWAYS, "SA: %d scale-across jobs of %s in cluster %s hold machines here.\n", list.count,
                     schedd.c_str(), cluster.c_str());
            WithControl c;
            for (bw::RemoteJobListAnswer::Entry& e : list.jobs) {
                Job* job = dynamic_cast<Job*>(e.job);
                if (!job) continue;
                e.job = nullptr;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    UiLink<JobStep>* cur = nullptr;
                    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur))
                        if (Step* st = dynamic_cast<Step*>(js)) remoteOwned_[st->id()] = schedd;
                }
                // The arrival's reference, which jobArrived lets go (without it the job was
                // freed while its steps were held, and the next match round crashed).
                job->get_ref("NegotiatorJobArrived");
                jobArrived(job, schedd);
            }
            list.clear();
            // The owner's reports to this manager go on.
            queueToCluster(cluster, schedd, scheddSslPortOf(cluster),
                           new NegotiatorExchange(
                               Trans::RemoteEnableNegotiatorQueue, BV_SCHEDD,
                               [](BvStream& st) { return bw::EnableQueueRequest().encode(st) != 0; },
                               [](BvStream& st) {
                                   bw::EnableQueueAnswer a;
                                   return a.decode(st) != 0;
                               }));
            return true;
        });
    queueToCluster(cluster, schedd, port, fetch);
}

int Negotiator::scheddSslPortOf(const string& cluster) {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getRemoteCluster(cluster) : nullptr;
    if (!mc) return 0;
    int port = mc->scheddSslPort();
    mc->rel_ref(__PRETTY_FUNCTION__);
    return port;
}

std::function<void()> Negotiator::sendLocalResources(NegotiatorStep& st) {
    if (!distributingCopy(st.job) && !remoteOwned_.count(st.id)) return nullptr;
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* main = c ? c->getMainCluster() : nullptr;
    if (!main) {
        dprintfx(D_ALWAYS, "SA: Step %s is a scale-across step, but no main cluster is configured.\n", st.id.c_str());
        return [] {};
    }
    string cluster = main->name();
    int port = main->scheddSslPort();
    main->rel_ref(__PRETTY_FUNCTION__);
    // The daemon that owns the job: the host of its id.
    string owner = st.job->scheddHost;
    if (owner.empty()) owner = st.schedd;
    remoteOwned_[st.id] = owner;
    st.step->dispatchTime = commonDispatchTime(st.job);
    string self = localClusterName();
    string id = st.id;
    Job* job = st.job;
    Step* step = st.step;
    job->get_ref("SA LocalResources");
    dprintfx(D_ALWAYS, "SA: Sending %d machines of cluster %s for step %s to %s of cluster %s.\n",
             (int)st.machines.size(), self.c_str(), id.c_str(), owner.c_str(), cluster.c_str());
    auto* tx = new NegotiatorExchange(
        Trans::LocalResourcesTx, BV_SCHEDD,
        [id, self, step](BvStream& s) {
            bw::LocalResourcesRequest r;
            r.stepId = id;
            r.cluster = self;
            r.dispatchTime = step->dispatchTime;
            r.step = step;
            s.setRouteWord(bw::kLocalResourcesRoute);
            return r.encode(s) != 0;
        },
        [id](BvStream& s) {
            bw::LocalResourcesAnswer a;
            if (!a.decode(s)) return false;
            dprintfx(D_ALWAYS, "SA: LocalResources of step %s answered %d.\n", id.c_str(), a.result);
            return true;
        },
        3, [job] { job->rel_ref("SA LocalResources"); });
    // Over TLS (the owner is a gateway of the main cluster), once the caller let its lock go.
    return [this, cluster, owner, port, tx] { queueToCluster(cluster, owner, port, tx); };
}

// ---------------------------------------------------------------- main cluster

bool Negotiator::distributeScaleAcross(Job* job, const string& schedd) {
    int flags = stepVarsFlags(job);
    if (!(flags & StepVars::SV_SCALE_ACROSS) || (flags & StepVars::SV_DISTRIBUTING)) return false;
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->isScaleAcrossMain()) return false;
    Step* first = job->firstStep();
    if (!first) return false;
    string stepId = first->id();
    std::vector<string> members;
    if (BvMCluster* local = c->getMCluster()) {
        for (const BvMCluster::Remote& r : local->remoteClusters()) {
            if (!r.cluster || r.cluster->isLocal()) continue;
            int f = r.cluster->flags();
            if ((f & BvMCluster::SCALE_ACROSS) && (f & BvMCluster::CLUSTER_UP)) members.push_back(r.cluster->name());
        }
        local->rel_ref(__PRETTY_FUNCTION__);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        if (scaleAcross_.count(stepId)) return true;  // resent: already on its way
        ScaleAcrossStep& sa = scaleAcross_[stepId];
        sa.jobId = job->id();
        sa.schedd = schedd;
        sa.members = members;
        sa.job = job;
        job->get_ref("SA");
    }
    if (members.empty()) {
        dprintfx(D_ALWAYS, "SA: No member cluster takes part in scale-across for step %s.\n", stepId.c_str());
        return true;
    }
    string jobId = job->id();
    dprintfx(D_ALWAYS, "SA: Distributing job %s to %d clusters.\n", jobId.c_str(), (int)members.size());
    queueToSchedd(schedd, new NegotiatorExchange(
                              Trans::DistributeJobCmd, BV_SCHEDD,
                              [jobId, members](BvStream& s) {
                                  bw::DistributeJobRequest r;
                                  r.jobId = jobId;
                                  r.clusters = members;
                                  return r.encode(s) != 0;
                              },
                              [this, jobId, stepId, schedd](BvStream& s) {
                                  bw::DistributeJobAnswer a;
                                  if (!a.decode(s)) return false;
                                  dprintfx(D_ALWAYS, "SA: DistributeJob of job %s answered %d.\n", jobId.c_str(),
                                           a.result);
                                  if (a.result == bw::DistributeJobAnswer::Distributed) sendJobMaps(stepId);
                                  return true;
                              }));
    return true;
}

void Negotiator::sendJobMaps(const string& stepId) {
    std::vector<bw::SendJobMapRequest> maps;
    string schedd;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scaleAcross_.find(stepId);
        if (it == scaleAcross_.end()) return;
        schedd = it->second.schedd;
        int n = (int)it->second.members.size();
        for (int i = 0; i < n; i++) {
            const string& m = it->second.members[i];
            bw::SendJobMapRequest r;
            r.cluster = m;
            r.jobId = it->second.jobId;
            r.hasJobMap = 1;
            r.jobMap = string::format("step=%s cluster=%s part=%d of=%d", stepId.c_str(), m.c_str(), i + 1, n);
            r.hasCredMap = 1;
            r.credMap = string::format("cluster=%s owner=%s", m.c_str(),
                                       it->second.job ? it->second.job->owner.c_str() : "");
            maps.push_back(r);
        }
    }
    for (const bw::SendJobMapRequest& r : maps)
        queueToSchedd(schedd, new NegotiatorExchange(
                                  Trans::SendJobMapCmd, BV_SCHEDD, [r](BvStream& s) { return r.encode(s) != 0; },
                                  [this, stepId, cluster = r.cluster](BvStream& s) {
                                      bw::SendJobMapAnswer a;
                                      if (!a.decode(s)) return false;
                                      if (a.stored == 1) jobMapStored(stepId, cluster);
                                      return true;
                                  }));
}

namespace {
// Whether the owner stored the maps of every member that still takes part.
bool everyMapStored(const std::vector<string>& members, const std::set<string>& stored) {
    for (const string& m : members)
        if (!stored.count(m)) return false;
    return true;
}
}  // namespace

void Negotiator::jobMapStored(const string& stepId, const string& cluster) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scaleAcross_.find(stepId);
        if (it == scaleAcross_.end() || it->second.ordered) return;
        ScaleAcrossStep& sa = it->second;
        // A member left out meanwhile stays out.
        if (std::find(sa.members.begin(), sa.members.end(), cluster) == sa.members.end()) return;
        sa.mapsStored.insert(cluster);
        if (!everyMapStored(sa.members, sa.mapsStored)) return;
        sa.ordered = true;
    }
    dprintfx(D_ALWAYS, "SA: Every cluster's maps are stored for step %s; ordering its start.\n", stepId.c_str());
    sendScaleAcrossDispatch(stepId);
}

void Negotiator::distributionFailed(const string& stepId, const string& cluster) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scaleAcross_.find(stepId);
        if (it == scaleAcross_.end()) return;
        ScaleAcrossStep& sa = it->second;
        auto m = std::find(sa.members.begin(), sa.members.end(), cluster);
        if (m == sa.members.end()) return;
        sa.members.erase(m);
        sa.mapsStored.erase(cluster);
        dprintfx(D_ALWAYS, "SA: Cluster %s takes no further part in step %s.\n", cluster.c_str(), stepId.c_str());
        if (sa.members.empty()) {
            dprintfx(D_ALWAYS, "SA: No member cluster takes part in scale-across for step %s.\n", stepId.c_str());
            return;
        }
        // An order already sent names the member: the owner's timer vacates the step, and the
        // next order leaves it out. Before the first, the member's maps are no longer awaited.
        if (sa.ordered || !everyMapStored(sa.members, sa.mapsStored)) return;
        sa.ordered = true;
    }
    dprintfx(D_ALWAYS, "SA: Every cluster's maps are stored for step %s; ordering its start.\n", stepId.c_str());
    sendScaleAcrossDispatch(stepId);
}

bool Negotiator::scaleAcrossReport(Trans report, const string& stepId) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scaleAcross_.find(stepId);
        if (it == scaleAcross_.end()) return false;
        ScaleAcrossStep& sa = it->second;
        if (report == Trans::CMCompletion || report == Trans::CMJobStatus) {
            if (sa.job) sa.job->rel_ref("SA");
            scaleAcross_.erase(it);
            return true;
        }
        // Back in the owner's queue: the members match it again, and the owner waits for their
        // machines once more.
        if ((report != Trans::JobVacated && report != Trans::CMReject) || !sa.ordered) return true;
        if (sa.members.empty()) {
            dprintfx(D_ALWAYS, "SA: No member cluster takes part in step %s any more; it stays idle.\n",
                     stepId.c_str());
            return true;
        }
        // A refused start is not ordered again at once: the step rests as a rejected step
        // rests on the machine that refused it.
        if (report == Trans::CMReject && rejectDefer_ > 0) {
            sa.orderAgainAt = time(nullptr) + rejectDefer_;
            dprintfx(D_ALWAYS, "SA: Step %s was rejected; its start is ordered again in %d seconds.\n", stepId.c_str(),
                     rejectDefer_);
            return true;
        }
        sa.orderAgainAt = 0;
    }
    dprintfx(D_ALWAYS, "SA: Step %s is back in the queue; ordering its start again.\n", stepId.c_str());
    sendScaleAcrossDispatch(stepId);
    return true;
}

void Negotiator::orderRestedScaleAcross() {
    std::vector<string> due;
    {
        std::lock_guard<std::mutex> g(lock_);
        time_t now = time(nullptr);
        for (auto& [id, sa] : scaleAcross_) {
            if (sa.orderAgainAt == 0 || now < sa.orderAgainAt) continue;
            sa.orderAgainAt = 0;
            if (!sa.members.empty()) due.push_back(id);
        }
    }
    for (const string& id : due) {
        dprintfx(D_ALWAYS, "SA: Step %s has rested after its reject; ordering its start again.\n", id.c_str());
        sendScaleAcrossDispatch(id);
    }
}

void Negotiator::sendScaleAcrossDispatch(const string& stepId) {
    ScaleAcrossStep start;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = scaleAcross_.find(stepId);
        if (it == scaleAcross_.end() || !it->second.job) return;
        start = it->second;
        start.job->get_ref("SA dispatch");
    }
    Job* job = start.job;
    Step* step = job->findStep(stepId);
    if (!step) {
        job->rel_ref("SA dispatch");
        return;
    }
    step->dispatchTime = commonDispatchTime(job);
    std::vector<string> members = start.members;
    queueToSchedd(start.schedd,
                  new NegotiatorExchange(
                      Trans::ScaleAcrossDispatch, BV_SCHEDD,
                      [stepId, members, step](BvStream& s) {
                          bw::ScaleAcrossDispatchRequest r;
                          r.stepId = stepId;
                          r.clusters = members;
                          r.step = step;
                          return r.encode(s) != 0;
                      },
                      [stepId](BvStream& s) {
                          bw::StepAnswer a;
                          if (!a.decode(s)) return false;
                          dprintfx(D_ALWAYS, "SA: ScaleAcrossDispatch of step %s answered %d.\n", stepId.c_str(),
                                   a.value);
                          return true;
                      },
                      3, [job] { job->rel_ref("SA dispatch"); }));
}

// A member that stops answering: the owners vacate its steps. One that answers again: the
// owners mark it up and reset its central manager.
void Negotiator::startClusterDownThread(BvMCluster* cluster) {
    if (!cluster) return;
    cluster->set_cluster_up(0);
    if (!cluster->flagIsSet(BvMCluster::SCALE_ACROSS)) return;
    string name = cluster->name();
    std::map<string, std::vector<string>> bySchedd;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, sa] : scaleAcross_)
            if (std::find(sa.members.begin(), sa.members.end(), name) != sa.members.end())
                bySchedd[sa.schedd].push_back(id);
    }
    for (const string& s : activeSchedds()) bySchedd[s];
    dprintfx(D_ALWAYS, "SA: Cluster %s stopped answering.\n", name.c_str());
    for (auto& [schedd, steps] : bySchedd) {
        bw::ClusterFailureRequest r{name, steps};
        queueToSchedd(schedd, new NegotiatorExchange(
                                  Trans::ClusterFailure, BV_SCHEDD, [r](BvStream& s) { return r.encode(s) != 0; },
                                  [](BvStream& s) {
                                      bw::RecoveryAck a;
                                      return a.decode(s) != 0;
                                  }));
    }
}

void Negotiator::startClusterUpThread(BvMCluster* cluster) {
    if (!cluster) return;
    cluster->set_cluster_up(1);
    if (!cluster->flagIsSet(BvMCluster::SCALE_ACROSS)) return;
    string name = cluster->name();
    dprintfx(D_ALWAYS, "SA: Cluster %s answers again.\n", name.c_str());
    bw::RefetchJobsRequest r{bw::RefetchJobsRequest::Listed, {name}};
    // The scheduler daemons that own distributed steps, and every other one this manager knows.
    std::set<string> schedds;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, sa] : scaleAcross_) schedds.insert(sa.schedd);
    }
    for (const string& s : activeSchedds()) schedds.insert(s);
    for (const string& schedd : schedds)
        queueToSchedd(schedd, new NegotiatorExchange(
                                  Trans::RefetchJobsTx, BV_SCHEDD, [r](BvStream& s) { return r.encode(s) != 0; },
                                  [](BvStream& s) {
                                      bw::RecoveryAck a;
                                      return a.decode(s) != 0;
                                  }));
}

// ---------------------------------------------------------------- start

void Negotiator::startScaleAcross() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->multiclusterOn() || !sslSecurity()) return;
    BvMCluster* local = c->getMCluster();
    if (!local) return;
    int port = local->cmSslPort();
    bool takesPart = local->flagIsSet(BvMCluster::SCALE_ACROSS) != 0;
    bool main = local->flagIsSet(BvMCluster::SCALE_ACROSS_MAIN) != 0;
    local->rel_ref(__PRETTY_FUNCTION__);
    // Only the central manager of a cluster that takes part in scale-across is reached by
    // other clusters.
    if (!main && !takesPart) return;
    sslListen_.port = port;
    sslListen_.service = "NegotiatorSslService";
    if (startSslConnectionThread(&sslListen_) != 0)
        dprintfx(D_ALWAYS, "Brev_negotiator: Cannot start the listener for other clusters.\n");
    if (main) {
        // The members are asked for their central managers: the answers (or their absence)
        // tell which members are up.
        BvMCluster::requestRemoteCMContacts();
        return;
    }
    // A member that starts fetches its share of the main cluster's scale-across jobs.
    BvMCluster* m = c->getMainCluster();
    if (!m) return;
    string cluster = m->name();
    std::vector<string> inbound = m->inboundHosts();
    m->rel_ref(__PRETTY_FUNCTION__);
    for (const string& schedd : inbound) refetchFrom(cluster, schedd);
}

void Negotiator::probeMembers() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->multiclusterOn() || !c->isScaleAcrossMain() || !sslSecurity()) return;
    BvMCluster::requestRemoteCMContacts();
}
