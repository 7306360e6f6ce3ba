// RmJobStepStartCmd: a step started by an external scheduler on its own placement.
#include "schedd/SqJobStart.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/RmStartJobStepParms.h"
#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "model/BitArray.h"
#include "model/Machine.h"
#include "model/StepResources.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"

namespace {

// Starts a job step on the machines, tasks and CPUs that an outside scheduler chose, and answers
// with one int. do_command decodes the request, finds and locks the step and checks its state;
// placementFault tests the placement before assign_resources changes anything. assign_resources
// puts the old nodes aside and builds new ones after the pattern of the first, through
// placeParallel or placeSerial by step type. storePlacement then writes the job to the queue
// before initiateStepStart runs. The step's write lock is held from the state check until the
// answer has been sent.
constexpr const char* kLabel = "virtual void RmStartJobStepInboundTransaction::do_command()";
// Step types placed like a parallel step, and like a serial one.
constexpr int kDeepgrid = 4;
constexpr int kParallelLike = 5;

bool answer(BvStream& s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(TRUE);
}

// Null when the lookup finds nothing, and also when the machine found is not a BvMachine.
BvMachine* machineOf(const string& name) { return dynamic_cast<BvMachine*>(Machine::find_machine(name.c_str())); }

// Each task entry's own CPUs: tasks of one machine do not share CPUs through their sets.
void giveCpuSets(NodeMachineUsage& u, const PlacementMachine& pm) {
    // Earlier sets are dropped first, so that entry i of the list belongs to task entry i.
    u.cpuUsages.clear();
    for (const PlacementTask& t : pm.tasks) {
        BitArray bits(kCpuMaskBits);
        // Relies on placementFault having limited the CPU numbers to 0 up to kCpuMaskBits - 1.
        for (int c : t.cpus) bits.add(c);
        u.cpuUsages.push_back(std::make_shared<CpuUsage>(bits));
    }
}

std::vector<int> taskIdsOf(const PlacementMachine& pm) {
    std::vector<int> ids;
    for (const PlacementTask& t : pm.tasks) ids.push_back(t.taskId);
    return ids;
}

BvNetworkUsage networkUsage(const PlacementNetwork& n, int position) {
    BvNetworkUsage u;
    u.networkId = n.networkId;
    // Only the low 16 bits are kept, so a count of 70000 becomes 4464.
    u.count = n.count & 0xffff;
    u.commMode = n.mode == 1 ? 0 : 1;
    u.userSpace = n.mode == 1 ? 1 : 0;
    u.reserved = 0;
    u.name = n.name;
    u.position = position;
    // 0 and 2 pass through and every other adapter value becomes 1, so 7 is stored as 1.
    u.adapterCode = n.adapter == 0 ? 0 : n.adapter == 2 ? 2 : 1;
    return u;
}

// The usage of a machine on a node, appended when the node does not have the machine yet (a
// node's own search compares every name it holds, too slow for large placements).
NodeMachineUsage& addMachine(std::map<std::pair<Node*, std::string>, size_t>& known, Node* node, const string& name) {
    // Names are matched without regard to case, so the key is folded to lower case while the usage
    // keeps the name as given.
    std::string key = name.str();
    for (char& ch : key) ch = (char)tolower((unsigned char)ch);
    // The map holds an index, which stays right even if appending moves the entries. The size
    // before the append is the index the new entry gets; for a known name emplace changes nothing
    // and yields the index stored earlier.
    auto [it, added] = known.emplace(std::make_pair(node, key), node->machines().size());
    if (added) {
        node->machines().push_back(NodeMachineUsage{name, 1});
        return node->machines().back();
    }
    NodeMachineUsage& u = node->machines()[it->second];
    u.count++;
    return u;
}

// Machines with equal task counts share one node. With machines of 4, 4 and 2 tasks, the first
// makes a node, the second raises that node's minimum and maximum by one, and the third makes a
// second node. The step's old nodes must have been put aside before, else the search could match
// them.
void placeParallel(SqStep* st, RmStartJobStepParms* p, Node* patternNode, Task* patternTask, Task* master) {
    std::map<std::pair<Node*, std::string>, size_t> known;
    for (const PlacementMachine& pm : p->machines) {
        int n = pm.taskCount;
        Node* found = nullptr;
        UiLink<Node>* nc = nullptr;
        while (!found) {
            Node* node = st->nodes().next(nc);
            if (!node) break;
            UiLink<Task>* tc = nullptr;
            // The master task is skipped because its instance count is 1: a machine with one task
            // would otherwise match a node merely for holding the master.
            while (Task* t = node->tasks().next(tc))
                if (t->type != Task::TASK_MASTER && t->instanceCount == n) {
                    found = node;
                    break;
                }
        }
        NodeMachineUsage* usage = nullptr;
        if (found) {
            found->minimum++;
            found->maximum++;
            if (pm.hasTasks)
                if (Task* t = found->getAnyNonMasterTask())
                    for (const PlacementTask& pt : pm.tasks) t->taskIds.push_back(pt.taskId);
            usage = &addMachine(known, found, pm.name);
        } else {
            std::vector<int> ids = taskIdsOf(pm);
            Node* made = st->expandStep(1, n, patternNode, patternTask, pm.hasTasks ? &ids : nullptr);
            // The count is 1 only just after the first node is made, so the step gets a single
            // master task, on its first node.
            if (st->nodes().count() == 1) {
                auto* m = new Task();
                m->type = Task::TASK_MASTER;
                m->instanceCount = 1;
                if (master) {
                    m->resources = master->resources;
                    // The new master gets its own copy of the variables, since the old task still
                    // holds the originals.
                    if (master->taskVars()) m->taskVars(new TaskVars(*master->taskVars()));
                }
                made->addTask(m);
            }
            usage = &addMachine(known, made, pm.name);
        }
        if (pm.hasTasks) giveCpuSets(*usage, pm);
    }
    st->networkUsages.clear();
    for (size_t j = 0; j < p->networks.size(); j++) st->networkUsages.push_back(networkUsage(p->networks[j], (int)j));
    st->refreshMachineList();
}

// Reads only the first machine of the request, so the list must not be empty; placementFault
// refuses an empty one.
void placeSerial(SqStep* st, RmStartJobStepParms* p, Node* patternNode, Task* patternTask) {
    Node* node = st->expandStep(1, 1, patternNode, patternTask, nullptr);
    UiLink<Task>* tc = nullptr;
    // The node's one task becomes the master itself, where placeParallel adds a separate master
    // task.
    if (Task* t = node->tasks().next(tc)) t->type = Task::TASK_MASTER;
    const PlacementMachine& pm = p->machines.front();
    NodeMachineUsage& u = node->addMachine(pm.name);
    // Only the first task entry's CPUs are used. When it lists none, the usage keeps the CPU sets
    // it has.
    if (pm.taskCount >= 1 && pm.hasTasks && !pm.tasks.empty() && !pm.tasks.front().cpus.empty()) {
        BitArray bits(kCpuMaskBits);
        for (int c : pm.tasks.front().cpus) bits.add(c);
        u.cpuUsages.assign(1, std::make_shared<CpuUsage>(bits));
    }
    st->refreshMachineList();
    if (st->stepType == kDeepgrid) st->partitionId = p->partitionId;
}

// Writes the step's job with its steps as they are now (the placed step's nodes with them).
// The caller holds the placed step's write lock; the job's other steps are held for reading
// while they are encoded, as status reports change them under their locks.
void storePlacement(SqDaemon* d, ScheddStep* rec) {
    SqJob* job = rec->job ? rec->job->job : nullptr;
    if (!d->jobQueue || !job) return;
    // The placed step is left out of this list because the caller already has its lock.
    std::vector<Step*> others;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (auto* st = dynamic_cast<Step*>(js); st && st != rec->step) others.push_back(st);
    for (Step* st : others) st->stepLock().pr();
    int rc = d->jobQueue->update(*job);
    for (auto it = others.rbegin(); it != others.rend(); ++it) (*it)->stepLock().v();
    // A failed write is only logged; the caller gets no result and goes on to start the step.
    if (rc < 0)
        dprintfx(D_ALWAYS, "JOB_START: The placement of step %s could not be stored in the job queue, errno = %d (%s).\n",
                 rec->stepId.c_str(), errno, std::strerror(errno));
}

}  // namespace

// Returns the first fault found, as text for the log, and do_command answers -1 for it. Nothing is
// changed here, so a refused step keeps its old nodes. A machine without task entries passes on
// its count alone, while one with a count of 4 and only 3 entries is refused.
string RmStartJobStepInboundTransaction::placementFault(const RmStartJobStepParms& p) {
    if (p.machines.empty()) return "it names no machines";
    for (const PlacementMachine& m : p.machines) {
        if (!machineOf(m.name)) return string::format("machine %s is not known", m.name.c_str());
        if (m.hasTasks && (int)m.tasks.size() != m.taskCount)
            return string::format("machine %s has %d tasks but %d task entries", m.name.c_str(), m.taskCount,
                                  (int)m.tasks.size());
        for (const PlacementTask& t : m.tasks)
            for (int c : t.cpus)
                if (c < 0 || c >= kCpuMaskBits)
                    return string::format("CPU %d of task %d on %s is outside the CPU mask", c, t.taskId,
                                          m.name.c_str());
    }
    return string();
}

void RmStartJobStepInboundTransaction::assign_resources(SqStep* st, RmStartJobStepParms* p) {
    UiLink<Node>* nc = nullptr;
    // The patterns and the master are fetched before saveNodes, while the step's own list still
    // leads to them.
    Node* patternNode = st->nodes().next(nc);
    UiLink<Task>* tc = nullptr;
    Task* patternTask = patternNode ? patternNode->tasks().next(tc) : nullptr;
    Task* master = st->masterTask();
    // The nodes put aside stay alive while the patterns are read.
    st->saveNodes();
    if (st->stepType == Step::STEP_PARALLEL || st->stepType == kParallelLike)
        placeParallel(st, p, patternNode, patternTask, master);
    else if (st->stepType == Step::STEP_SERIAL || st->stepType == kDeepgrid)
        placeSerial(st, p, patternNode, patternTask);
    st->addTaskInstances();
}

// Returns 0 to let the request through and 1 to refuse it. Without a daemon the request is refused
// as well.
int RmStartJobStepInboundTransaction::commandFilter() {
    SqDaemon* d = SqDaemon::of(arg);
    if (d && d->rmRegistrations.outsideSchedulerHost(peer)) return 0;
    dprintfx(D_ALWAYS, "JOB_START: Start request from %s refused: no external scheduler is registered there.\n",
             peer ? peer->name().c_str() : "an unknown host");
    return 1;
}

void RmStartJobStepInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    dprintfx(D_FULLDEBUG, "Got start Job Step command\n");
    auto* parms = new RmStartJobStepParms();
    parms->get_ref(kLabel);
    stream.decode();
    Element* e = parms;
    status = 1;
    if (!Element::route_decode(stream, e) || e != parms || !parms->verify_content()) {
        dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
        status = 0;
    } else if (BvConfig::this_cluster && BvConfig::this_cluster->boolValue("SCHEDD_FENCED", false)) {
        dprintfx(D_ALWAYS, "JOB_START: Could not start the job, the schedd is currently fenced.\n");
        answer(stream, -5);
    } else {
        const string& id = parms->stepId;
        dprintfx(D_TRANSACTION, "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n",
                 id.c_str());
        ScheddStep* rec = d->findStep(id, "RmStartJobStepCommand->findStep");
        if (!rec || !rec->step) {
            dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
            if (!answer(stream, -2))
                dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
            // A record without a step is answered like an unknown one, but the reference taken by
            // findStep must still be given back.
            if (rec) rec->rel_stepRef(kLabel);
        } else {
            // Locked before the state is read, so that no other holder of the lock can change the
            // step between the Idle check and the placement.
            rec->Lock(kLabel);
            SqStep* st = rec->step;
            int result = 0;
            string fault;
            if (st->state() != Step::IDLE) {
                dprintfx(D_ALWAYS, "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
                         id.c_str(), st->stateName());
                result = -3;
            } else if (!(fault = placementFault(*parms)).empty()) {
                dprintfx(D_ALWAYS, "JOB_START: Step %s not started: its placement does not fit, %s.\n", id.c_str(),
                         fault.c_str());
                result = -1;
            } else {
                dprintfx(D_JOB, "JOB_START: Step %s placed by the external scheduler on %s.\n", id.c_str(),
                         peer ? peer->name().c_str() : "");
                assign_resources(st, parms);
                st->dispatchTime = (int)time(nullptr);
                st->dataStaging = parms->dataStaging != 0 ? 1 : 0;
                // The placement's nodes are part of the step from now on: the job is stored
                // again with them before any machine hears of the start, so that a daemon
                // that restarts finds the step as it was placed. The start then stores the
                // step's state (machines, statuses, networks) as for any dispatch.
                storePlacement(d, rec);
                result = d->initiateStepStart(rec, st);
            }
            if (!answer(stream, result)) {
                if (result == -3)
                    dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
                else
                    dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
            }
            // Unlocked before the reference is given back, because the record must still exist
            // while its lock is released.
            rec->UnLock(kLabel);
            rec->rel_stepRef(kLabel);
        }
    }
    parms->freeResource();
    parms->rel_ref(kLabel);
}
