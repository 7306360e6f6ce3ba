/*
 * Answers the queries for jobs, machines and regions on the stream the request came in on. Each
 * do_command reads the request first, chooses what to send, switches the stream to encoding,
 * writes the chosen elements and closes with the ending integer; a request that cannot be read
 * gets no answer. Job queries work on counted references to steps and their owning jobs, which
 * must last until the answer is written and are then given back by release_refs. The command also
 * acts as the stream's route filter, so its selection has to be complete before writing starts.
 */
#include "resmgr/UserCmd.h"
#include "resmgr/ResMgrDaemon.h"

#include "model/MachineGroup.h"

#include "wire/RequestCredential.h"

#include <algorithm>
#include <unordered_set>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/JobStepsReadLock.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrMachine.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"
#include "daemon/SenderRule.h"

namespace {

bool inList(const std::vector<string>& list, const string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Makes a copy, so the lists stay usable after the request's QueryParms has been released.
std::vector<string> copyList(Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

// True when the cluster configuration in force still finds a machine of this name; a null machine
// or a missing cluster gives false.
bool current(const Machine* m) {
    BvCluster* c = BvConfig::this_cluster;
    return m && c && c->machine(m->name()) != nullptr;
}

// What the machine answer carries beside the machine record: the scheduler daemon's state
// and job counts as its last record gave them, and the tasks the execution daemon runs (its
// starters in use).
brev::wire::ScheddFigures figuresOf(ResMgrMachine* r) {
    brev::wire::ScheddFigures f;
    // One lock covers the state, the counts and the running tasks, so they belong together. It is
    // let go on return, before the caller takes it again for the encoding.
    ReadLock g(r->lock, "figuresOf");
    f.state = r->schedd_state;
    // The array is indexed by the id less SCHEDD_FIGURES_FIRST, so the ids from RUNNING to
    // TOTAL_JOBS have to stay consecutive and in the array's order.
    for (int id = BV_MACHINE_SCHEDD_RUNNING; id <= BV_MACHINE_SCHEDD_TOTAL_JOBS; id++)
        *f.field(id) = r->schedd_figures[id - ResMgrMachine::SCHEDD_FIGURES_FIRST];
    // While the execution daemon is not available the count is 0, whatever is still stored; a
    // negative count is also given as 0.
    f.runningTasks = r->flag(ResMgrMachine::STARTD_AVAILABLE) ? std::max(0, r->get_startd_running()) : 0;
    return f;
}

}  // namespace

// Releases nothing: heldJobs holds plain pointers, so a do_command that fills it has to call
// release_refs itself.
UserCommand::~UserCommand() {}

// On success the caller gets one reference, taken under `who`, and has to release it. On failure
// it is released here and null comes back.
QueryParms* UserCommand::receiveParms(const char* who) {
    QueryParms* p = new QueryParms(0);
    p->get_ref(who);
    stream.decode();
    brev::wire::QueryRequest request;
    request.parms = brev::wire::Held(p);
    if (!request.decode(stream)) {
        // Emptied first, so that the request no longer refers to the object when its reference is
        // dropped.
        request.parms = brev::wire::Held();
        p->rel_ref(who);
        return nullptr;
    }
    return p;
}

// The positions are fixed by the request: list 0 is owners, 1 hosts, 2 groups, 3 classes.
// QueryMachines reads position 1 on its own and does not come through here.
void UserCommand::copyFrom(QueryParms& p) {
    owners = copyList(p.lists[0]);
    hosts = copyList(p.lists[1]);
    groups = copyList(p.lists[2]);
    classes = copyList(p.lists[3]);
    stepIds = copyList(p.stepIds());
    jobIds = copyList(p.jobIds());
    flags = p.flags;
    user = p.user;
}

// Appends the steps of the listed jobs that check_step accepts, each with a reference that
// release_refs later drops. The step ids are collected under the job's step lock and looked up in
// the mirror after it is let go, so no mirror lookup runs inside that lock; a step that has gone
// in between is skipped.
void UserCommand::scan_cmdjoblist(std::vector<Step*>* out) {
    if (jobIds.empty()) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    JobMirror& m = JobMirror::the();
    for (const string& id : jobIds) {
        // Reset for each job and set by QueryJobs::check_step. A job none of whose steps gets that
        // far is therefore logged like an unknown id.
        found = 0;
        if (Job* job = m.findJob(id)) {
            std::vector<string> ids;
            {
                JobStepsReadLock held(job);
                UiLink<JobStep>* c = nullptr;
                for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
                    if (Step* st = dynamic_cast<Step*>(js)) ids.push_back(st->id());
            }
            // The ids are copies, so the job itself is not needed for the second pass.
            job->rel_ref(nullptr);
            for (const string& sid : ids) {
                Job* owner = nullptr;
                Step* mirrored = m.findStepAndJob(sid, owner);
                if (!mirrored) continue;
                // Hands over the owner's reference before the step is judged; it stays held until
                // release_refs even if the step is rejected.
                holdJob(owner);
                if (check_step(mirrored))
                    out->push_back(mirrored);
                else
                    mirrored->rel_ref("void ResMgrDaemon::scan_steps(Vector<Step*>*, String*, UserCommand*)");
            }
        }
        if (!found) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.c_str());
    }
}

// A step named twice, or also covered by the job list, is appended again with a reference of its
// own; route_joblist still sends its job only once.
void UserCommand::scan_cmdsteplist(std::vector<Step*>* out) {
    if (stepIds.empty()) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (const string& id : stepIds) {
        Job* owner = nullptr;
        Step* st = JobMirror::the().findStepAndJob(id, owner);
        // Comes before the null check because holdJob accepts a null job, and a job that was found
        // must have its reference taken over.
        holdJob(owner);
        if (!st) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
            continue;
        }
        if (check_step(st))
            out->push_back(st);
        else
            st->rel_ref("void UserCommand::scan_cmdsteplist(Vector<Step*>*)");
    }
}

// Writes each job that owns a chosen step once, in the order of first appearance: steps of jobs A,
// B, A give A, then B. All three step ids go into `selected`, by which QueryJobs::enableRoute
// keeps the other steps of those jobs out. Stops with 0 at the first job that cannot be written,
// and empties `selected` on both ways out.
int UserCommand::route_joblist(std::vector<Step*>* steps) {
    std::vector<Job*> jobs;
    std::unordered_set<Job*> listed;
    for (Step* s : *steps) {
        selected.insert(s->id().str());
        Job* j = s->job();
        if (j && listed.insert(j).second) jobs.push_back(j);
    }
    // Ready-made record bytes can be used only if this stream accepts them; otherwise each job is
    // encoded straight into it.
    bool fit = JobMirror::recordsFit(stream);
    JobMirror& m = JobMirror::the();
    for (Job* j : jobs) {
        // A job all of whose steps are chosen is written as the listing of every job writes
        // it: its stored record.
        JobMirror::Record r = fit && allSelected(j) ? m.recordOf(j) : nullptr;
        int ok;
        if (r) {
            ok = JobMirror::writeRecord(stream, *r);
        } else if (fit) {
            // Encoded under the job's locks, written after they are let go: a client that
            // reads slowly holds up no event and no machine report.
            std::string bytes = JobMirror::encodeRecord(j, stream.routeFilter());
            // An empty result counts as a failed encoding and is not written.
            ok = !bytes.empty() && JobMirror::writeRecord(stream, bytes);
        } else {
            // Without a separate buffer the job's locks have to be held for as long as the stream
            // is written.
            JobEncodeLocks held(j);
            ok = brev::wire::QueryAnswer::encodeRecord(stream, j);
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
            selected.clear();
            return 0;
        }
    }
    selected.clear();
    return 1;
}

// One unselected step is enough for false, since the stored record would then carry more than was
// asked for. Entries that are not a Step are passed over, and a job without steps gives true.
bool UserCommand::allSelected(Job* job) {
    JobStepsReadLock held(job);
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (Step* st = dynamic_cast<Step*>(js))
            if (!selected.count(st->id().str())) return false;
    return true;
}

// Steps are released before the jobs that own them. Both lists end up empty, so a second call does
// nothing.
void UserCommand::release_refs(std::vector<Step*>* steps) {
    for (Step* s : *steps) s->rel_ref("void UserCommand::release_refs(Vector<Step*>*)");
    steps->clear();
    for (Job* j : heldJobs) j->rel_ref("JobMirror: query");
    heldJobs.clear();
}

// Keeps one reference per job however many steps lead to it: three steps of one job bring three
// references, of which the second and third are dropped at once.
void UserCommand::holdJob(Job* job) {
    if (!job) return;
    if (std::find(heldJobs.begin(), heldJobs.end(), job) != heldJobs.end()) {
        job->rel_ref("JobMirror: query");
        return;
    }
    heldJobs.push_back(job);
}

// A failure here is logged only; status keeps the value the caller gave it.
void UserCommand::send_ending_integer() {
    // Whether the sender of a query made for a user is an administrator: by its credential,
    // not by the user it names. Machine and region queries name no user and say 0.
    int admin = user.empty() ? 0 : brev::isAdministrator(brev::requestIdentity().user);
    if (!brev::wire::QueryAnswer::encodeEnd(stream, admin)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!stream.endofrecord(TRUE)) dprintfx(D_ALWAYS, "Cannot send end of record\n");
}

// ---------------------------------------------------------------- 31

int QueryJobs::enableRoute(Element* e) {
    // With SEL_ALL every element passes. Otherwise a step passes only if route_joblist listed its
    // id, while elements of other types, such as the job around the step, always pass.
    if (flags & SEL_ALL) return 1;
    if (e && e->sub_type() == BV_TYPE_STEP) {
        Step* s = static_cast<Step*>(e);
        return selected.count(s->id().str()) ? 1 : 0;
    }
    return 1;
}

// Takes one of three ways: stored records when all jobs are wanted and the records fit the stream,
// job by job encoding when they do not fit, and a selection otherwise. In a selection, job or step
// ids win: the host, owner, class and group filters are then not applied.
void QueryJobs::do_command() {
    static const char* fn = "virtual void QueryJobs::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query jobs command\n");
    QueryParms* p = receiveParms(fn);
    if (!p) {
        // Nothing can be answered to a request that was not read.
        dprintfx(D_ALWAYS, "QueryJobs cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    copyFrom(*p);
    p->rel_ref(fn);
    string from = peer ? peer->name() : string("?");
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", user.c_str(), from.c_str());
    // Has to be in place before any job is encoded, because route_joblist passes the stream's
    // filter on. It is taken off at the end so that the stream does not keep a pointer to this
    // command.
    stream.setRouteFilter(this);
    JobMirror& m = JobMirror::the();
    if ((flags & SEL_ALL) && JobMirror::recordsFit(stream)) {
        // Every job as its last change left it: the records are taken together and written
        // once the mirror's indexes are let go; only a job changed since its record was made
        // is encoded (under its own locks) before the answer goes out.
        std::vector<JobMirror::Record> records = m.allRecords();
        stream.encode();
        status = 1;
        for (const JobMirror::Record& r : records) {
            if (!JobMirror::writeRecord(stream, *r)) {
                dprintfx(D_ALWAYS, "Cannot send job records\n");
                status = 0;
                break;
            }
        }
        dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
        send_ending_integer();
    } else if (flags & SEL_ALL) {
        // Also fills heldJobs, which keeps the owning jobs in existence while their steps are
        // walked.
        std::vector<Step*> all = m.allSteps(&heldJobs);
        stream.encode();
        Job* previous = nullptr;
        for (Step* s : all) {
            Job* j = s->job();
            // Only the job just sent is compared, so this relies on the steps of one job standing
            // next to each other in the list.
            if (!j || j == previous) continue;
            previous = j;
            dprintfx(D_FULLDEBUG, "QueryJobs: send job %s\n", j->id().c_str());
            {
                JobEncodeLocks held(j);
                status = brev::wire::QueryAnswer::encodeRecord(stream, j);
            }
            if (!status) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                break;
            }
        }
        dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
        send_ending_integer();
        release_refs(&all);
    } else {
        std::vector<Step*> result;
        if (!stepIds.empty() || !jobIds.empty()) {
            if (!jobIds.empty()) scan_cmdjoblist(&result);
            if (!stepIds.empty()) scan_cmdsteplist(&result);
        } else {
            // Each step comes with a reference that is dropped at the end of the loop body. A step
            // that passes gets a second one first, which release_refs gives back after the answer.
            for (Step* s : m.allSteps(&heldJobs)) {
                Job* j = s->job();
                StepVars* v = s->stepVars();
                bool pass = j != nullptr;
                // The filters narrow each other: with SEL_HOSTS and SEL_OWNERS both set, a step
                // needs its job's host in one list and its owner in the other. Within one list a
                // single match is enough.
                if (pass && (flags & SEL_HOSTS)) pass = inList(hosts, j->scheddHost);
                if (pass && (flags & SEL_OWNERS)) pass = inList(owners, j->owner);
                // A step without StepVars is compared as having an empty class name.
                if (pass && (flags & SEL_CLASSES)) pass = inList(classes, v ? v->className : string());
                if (pass && (flags & SEL_GROUPS)) pass = inList(groups, string());
                if (pass && check_step(s)) {
                    s->get_ref(fn);
                    result.push_back(s);
                }
                s->rel_ref(fn);
            }
        }
        stream.encode();
        route_joblist(&result);
        send_ending_integer();
        release_refs(&result);
    }
    stream.setRouteFilter(nullptr);
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", user.c_str(), from.c_str());
}

// ---------------------------------------------------------------- 32

namespace {
// Whether a machine is answered by the plain all-machines query; takes the machine's lock.
bool currentAndTalked(ResMgrMachine* r, const char* fn) {
    ReadLock g(r->lock, fn);
    return current(r) && r->flag(ResMgrMachine::HAS_TALKED);
}
}  // namespace

int QueryMachines::enableRoute(Element* e) {
    // Compares the whole flag word: 0x01 takes this branch, while 0x41, which is SEL_ALL with
    // SEL_HOSTS, is left to the machine set.
    if (flags == SEL_ALL && e && e->sub_type() == BV_TYPE_MACHINE) {
        ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(e);
        return r && currentAndTalked(r, "int QueryMachines::enableRoute(Element*)") ? 1 : 0;
    }
    return machines.enableRoute(e);
}

// Fills the machine set, refreshes the running steps of its machines, encodes into held output and
// sends that last. An unknown command type is logged but does not end the command.
void QueryMachines::do_command() {
    static const char* fn = "virtual void QueryMachines::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryMachines\n");
    QueryParms* p = receiveParms(fn);
    if (!p) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    hosts = copyList(p->lists[1]);
    flags = p->flags;
    p->rel_ref(fn);
    if (flags & SEL_ALL) {
        machines.allMachines = 1;
        // Every machine group in the order of the group index, each with its members in the
        // configuration's order.
        dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
                 "BvMachineGroupSync", BvMachineGroup::BvMachineGroupSync().state(),
                 BvMachineGroup::BvMachineGroupSync().sharedCount());
        std::vector<BvMachineGroup*> groups = BvMachineGroup::machine_groups();
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, "BvMachineGroupSync",
                 BvMachineGroup::BvMachineGroupSync().state(), BvMachineGroup::BvMachineGroupSync().sharedCount());
        for (BvMachineGroup* g : groups) {
            machines.addMachineGroup(g);
            // Drops the reference that came with the group list.
            g->rel_ref("BvMachineGroup::machine_groups");
        }
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn,
                 "BvMachineGroupSync", BvMachineGroup::BvMachineGroupSync().state(),
                 BvMachineGroup::BvMachineGroupSync().sharedCount());
    } else if (flags & SEL_HOSTS) {
        for (const string& h : hosts) {
            Machine* m = Machine::find_machine(h.c_str(), 1);
            // Unknown hosts, and below them machines that are not current or have not talked, are
            // left out without telling the client.
            if (!m) continue;
            ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
            if (r) {
                dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, r->name().c_str());
                bool take = currentAndTalked(r, fn);
                dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, r->name().c_str());
                // The set is given the name, not the pointer, so the reference from find_machine
                // can be dropped in every case.
                if (take) machines.addHost(r->name());
            }
            m->rel_ref(fn);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }
    // Each machine lists the steps that hold it as the job mirror has them now.
    {
        // `chosen` borrows its pointers from `set`, so the references are given back only after
        // listRunningSteps is done with them.
        std::vector<BvMachine*> set = machines.machines();
        std::vector<ResMgrMachine*> chosen;
        for (BvMachine* m : set)
            if (auto* r = dynamic_cast<ResMgrMachine*>(m)) chosen.push_back(r);
        ResMgrMachine::listRunningSteps(JobMirror::the(), chosen);
        for (BvMachine* m : set) m->rel_ref("MachineRouter");
    }
    stream.encode();
    stream.setRouteFilter(this);
    // Each record is encoded under its lock (a report may replace its adapters and resources
    // meanwhile), and the whole answer is kept and sent once every lock is given back: a
    // client that reads it slowly, or not at all, holds up no report of the machines. It
    // costs the memory of the answer; beyond NetRecordStream::kHeldAnswerMost the rest is written as it comes.
    stream.holdOutput(NetRecordStream::kHeldAnswerMost);
    // Returning 1 for a machine of another class skips it without ending the answer. figuresOf
    // runs before the lock is taken here because it takes the same lock itself.
    int ok = machines.route_machines(stream, [&](BvStream& s, BvMachine* m) {
        ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
        if (!r) return 1;
        brev::wire::ScheddFigures f = figuresOf(r);
        ReadLock g(r->lock, fn);
        return brev::wire::encodeQueryMachine(s, r, f, &ResMgrMachine::encodeListing);
    });
    stream.setRouteFilter(nullptr);
    if (ok) send_ending_integer();
    // Called even after a failed encoding; a failure to send counts like a failure to encode.
    if (!stream.sendHeld()) ok = 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        status = 0;
    }
}

// ---------------------------------------------------------------- 207

void QueryRegions::do_command() {
    // Writes a record for each region stanza other than "default". Without a cluster the list is
    // empty and the answer is just the ending integer.
    static const char* fn = "virtual void QueryRegions::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query regions command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryRegions\n");
    QueryParms* p = receiveParms(fn);
    if (!p) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    flags = p->flags;
    p->rel_ref(fn);
    stream.encode();
    if (flags & SEL_ALL) {
        BvCluster* c = BvConfig::this_cluster;
        std::vector<BvConfig*> regions = c ? c->stanzas(BV_STANZA_REGION) : std::vector<BvConfig*>();
        for (BvConfig* rc : regions) {
            BvRegion* g = dynamic_cast<BvRegion*>(rc);
            if (!g || g->name() == "default") continue;
            RegionRecord* rec = new RegionRecord();
            rec->get_ref(fn);
            rec->name = g->name();
            // The region as the daemon keeps it across rereads of the configuration: the
            // record the liveness cycle and the adapter states follow.
            ResMgrDaemon::RegionState st =
                ResMgrDaemon::theResMgr ? ResMgrDaemon::theResMgr->region(g->name()) : ResMgrDaemon::RegionState();
            // When there is no daemon object, these are the values of a default RegionState.
            rec->activeRegMgr = st.active;
            rec->hbInterval = st.interval;
            rec->hbRetries = st.retries;
            dprintfx(D_FULLDEBUG, "bvrstatus: send region %s\n", rec->name.c_str());
            status = brev::wire::QueryAnswer::encodeRecord(stream, rec);
            // Released before status is looked at, so that leaving the loop on a failure does not
            // keep the record.
            rec->rel_ref(fn);
            if (!status) {
                dprintfx(D_ALWAYS, "Cannot send region %s\n", g->name().c_str());
                break;
            }
        }
        dprintfx(D_ALWAYS, "bvrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }
    send_ending_integer();
}

void addQueryRecordTypes() { ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, &RegionRecord::allocate); }
