// bvrq -l: the labelled block of one step, its nodes, tasks and task instances, and the
// machine tree of a step that runs on several clusters.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/DisplayFormats.h"
#include "commands/JobQuery.h"

// Prints a finished step record as a fixed sequence of labelled rows and changes nothing in the
// record. DisplayStepLong drives it: it asks GetStepStatus for the state first, because the active
// flag set there later decides whether the allocated host and the node section appear. The node
// section then nests hosts, tasks and task instances under each node. Two of the formatters return
// text in static storage that their next call overwrites, so a result must be printed or copied
// before then. The machine tree does not use the step record; it walks step_all_machines with
// hic_fan_out, so both must be filled before it is called.
int query_main = 0;
std::vector<BVQ_MACH*> step_all_machines;
int hic_fan_out = 0;

namespace {

// Record strings may be null, and the rows format their values as strings, so optional fields pass
// through here before they reach line().
const char* orEmpty(const char* s) { return s ? s : ""; }
const char* yesNo(int v) { return v ? "yes" : "no"; }

// States for which the completion date is printed. This set is wider than codeState: 9 and 13 show
// a date but leave the completion code blank.
bool completedState(int st) { return st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14; }
bool codeState(int st) { return st == 8 || st == 10 || st == 12 || st == 14; }

// The text must take a string here and an int in lineInt (%1$s against %1$d); a row whose format
// does not match its helper would read the wrong kind of argument.
void line(int number, const char* text, const char* value) { catOut(14, number, text, value); }
void lineInt(int number, const char* text, int value) { catOut(14, number, text, value); }

// pair[0] is the hard limit and pair[1] the soft one, and fmt chooses the unit (time, bytes or
// plain count). With a null pair both rows are still printed, with empty values, so the listing
// keeps the same rows for a step without limits.
void limitPair(int hardNo, const char* hardText, int softNo, const char* softText, const long long* pair,
               string& (*fmt)(string&, long long)) {
    string h, s;
    if (pair) {
        fmt(h, pair[0]);
        fmt(s, pair[1]);
    }
    line(hardNo, hardText, h.c_str());
    line(softNo, softText, s.c_str());
}

// Each format() call begins with a blank, which separates the entries; the joined text goes
// through Strip because of the one in front of the first entry. An empty list gives an empty
// value.
string resourcesText(const std::vector<BVQ_RESOURCE_REQ>& list) {
    string out;
    for (const BVQ_RESOURCE_REQ& r : list) r.format(out);
    return Strip(out);
}

// Returns the first task of the first node, or null when there is no node or no task, or when that
// entry is null. Callers must test the result before they read the executable or arguments.
const BVQ_TASK* firstTask(const BVQ_STEP* s) {
    if (s->nodeCount <= 0 || !s->nodes || !s->nodes[0] || s->nodes[0]->taskCount <= 0) return nullptr;
    return s->nodes[0]->tasks[0];
}

// Prints the tasks of one node, skipping null entries. Only a master task shows its executable and
// arguments; the instance count and the instances follow for both kinds.
void displayTasks(const BVQ_STEP* s, const BVQ_NODE* n) {
    for (int t = 0; t < n->taskCount; t++) {
        const BVQ_TASK* task = n->tasks[t];
        if (!task) continue;
        NewLine();
        if (task->master) {
            catOut(14, 308, "   Master Task\n");
            catOut(14, 309, "   -----------\n");
            NewLine();
            line(143, "      Executable   : %1$s\n", orEmpty(task->executable));
            line(144, "      Exec Args    : %1$s\n", orEmpty(task->execArgs));
        } else {
            catOut(14, 140, "   Task\n");
            catOut(14, 141, "   ----\n");
            NewLine();
        }
        line(145, "      Num Task Inst: %1$s\n", string::format("%d", task->instanceCount).c_str());
        // A task without instances still gets one empty instance row, so the label is present in
        // either case.
        if (!task->instances || task->instanceCount == 0) {
            line(146, "      Task Instance: %1$s\n", "");
            continue;
        }
        for (int i = 0; i < task->instanceCount; i++) {
            // The result lives in a static string, so it is copied before anything is appended to
            // it.
            string v = FormatTaskInstance(task->instances[i]);
            // For the master task of a snapwell step the address, if there is one, is joined
            // directly to the instance text, and the comma is added with or without it. With
            // address "vip1", "n1:0:,4" becomes "n1:0:,4VIP=vip1,".
            if (task->master && s->snapwell) {
                if (s->virtualAddress && *s->virtualAddress) v += string("VIP=") + s->virtualAddress;
                v += ",";
            }
            line(146, "      Task Instance: %1$s\n", v.c_str());
        }
    }
}

// Expects s->nodes to hold nodeCount entries and does not test the array itself; null entries are
// skipped. The caller has already checked that the step is active and that nodeCount is above
// zero.
void displayNodes(const BVQ_STEP* s) {
    catOut(14, 366, "--------------------------------------------------------------------------------\n");
    for (int k = 0; k < s->nodeCount; k++) {
        const BVQ_NODE* n = s->nodes[k];
        if (!n) continue;
        catOut(14, 129, "Node\n");
        catOut(14, 130, "----\n");
        NewLine();
        line(131, "   Name            : %1$s\n", orEmpty(n->name));
        line(132, "   Requirements    : %1$s\n", orEmpty(n->requirements));
        line(133, "   Preferences     : %1$s\n", orEmpty(n->preferences));
        // The maximum field is shown under two labels. With blocking set to "UNLIMITED" or a
        // number it is the total of tasks and no minimum is printed; with null or "UNSPECIFIED" it
        // is the upper end of the node range.
        if (s->blocking && strcmp(s->blocking, "UNSPECIFIED") != 0) {
            line(363, "   Blocking        : %1$s\n", s->blocking);
            lineInt(364, "   Total Tasks     : %1$d\n", n->maximum);
        } else {
            lineInt(134, "   Node minimum    : %1$d\n", n->minimum);
            lineInt(135, "   Node maximum    : %1$d\n", n->maximum);
        }
        lineInt(136, "   Node actual     : %1$d\n", n->machineCount);
        if (!n->machines || n->machineCount == 0) {
            catOut(14, 139, "   Allocated Hosts :\n");
        } else {
            for (int m = 0; m < n->machineCount; m++) {
                const BVQ_MACH* mach = n->machines[m];
                string third;
                // A PVM step shows -1 in place of a CPU list, for example "n1::-1". Other types
                // show the list with its leading comma, for example "n1::,0,1", or nothing after
                // the colons when the list is empty.
                if (s->jobType == 2) third = "-1";
                else FormatCpuList(mach->cpus, mach->cpuCount, third);
                // Only the first host carries the label; later hosts use the continuation text
                // with a plus sign.
                if (m == 0)
                    catOut(14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", orEmpty(mach->name), "", third.c_str());
                else
                    catOut(14, 138, "                   + %1$s:%2$s:%3$s\n", orEmpty(mach->name), "", third.c_str());
            }
        }
        // Tasks are listed for parallel steps only, and not for a multicluster step, whose nodes
        // end after their hosts.
        if (s->jobType == 1 && !s->multicluster) displayTasks(s, n);
    }
    if (s->jobType == 1) {
        // The machine tree of the multicluster case has no source here (query_main stays 0):
        // only the separator line.
        catOut(14, 366, "--------------------------------------------------------------------------------\n");
    }
}

}  // namespace

// Appends to out without clearing it, so calls can be chained over a list. The three memory
// resources, matched without regard to case, are shortened as byte amounts; others print as plain
// numbers, so ConsumableCpus with amount 2 gives " ConsumableCpus(2)".
void BVQ_RESOURCE_REQ::format(string& out) const {
    string amountText;
    if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
        strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0)
        AbbreviatedByteFormat3(amountText, amount);
    else
        amountText = string::format("%lld", amount);
    out += " ";
    out += name;
    out += "(";
    out += amountText;
    out += ")";
}

// Joins at most count entries with commas, and never more than the list holds. The returned buffer
// is static: the next call overwrites it, and the caller must not free it.
const char* FormatAdapterReqList(const std::vector<string>& list, int count) {
    static char buf[1024];
    string out;
    for (int i = 0; i < count && i < (int)list.size(); i++) {
        if (i) out += ",";
        out += list[i];
    }
    // The cut is tied to the buffer size: 1019 characters plus the four of "...)" and the
    // terminating null fill exactly 1024 bytes. Change the buffer and these limits together.
    if (out.length() >= 1019) out = out.substr(0, 1019) + "...)";
    std::snprintf(buf, sizeof buf, "%s", out.c_str());
    return buf;
}

// Replaces the content of out. Each usage ends with a comma and a newline, and from the second on
// it is indented to stand under the first value. Amount 1, first 0, network "net0", ipMode 0,
// second 2 and count 3 give "1(0,net0,US,2,3),"; the second number comes after the mode.
void FormatNetworkUsage(const BVQ_STEP* step, string& out) {
    out = "";
    for (size_t i = 0; i < step->networkUsages.size(); i++) {
        const BVQ_NETWORK_USAGE& u = step->networkUsages[i];
        if (i) out += "                     ";
        out += string::format("%lld(%d,%s,%s,%d,%d),\n", u.amount, u.first, u.network.c_str(), u.ipMode ? "IP" : "US",
                              u.second, u.count);
    }
}

// Appends to out and puts a comma before every entry, the first included, so the text can follow a
// "host:number:" prefix. It stops at count or at a null entry, whichever comes first, and accepts
// a null list.
void FormatCpuList(char** list, int count, string& out) {
    for (int i = 0; list && i < count && list[i]; i++) {
        out += ",";
        out += list[i];
    }
}

// Builds "host:number:" followed by the CPU list, for example "n1:3:,0,1". Without a machine or a
// machine name the host is "null", and a null instance gives "null:0:". The static string is
// reused by the next call.
const char* FormatTaskInstance(const BVQ_TASK_INST* inst) {
    static string text;
    string host;
    if (!inst || !inst->machine || !inst->machine->name || !*inst->machine->name) {
        host = "null";
    } else {
        host = inst->machine->name;
        // The domain is dropped before the length is checked, so only the short name counts
        // towards the limit. A short name above 48 characters becomes its first 47 plus "-", which
        // is 48 again.
        int dot = host.find('.');
        if (dot >= 0) host = host.substr(0, dot);
        if (host.length() > 48) host = host.substr(0, 47) + "-";
    }
    text = host + ":" + string::format("%d", inst ? inst->number : 0) + ":";
    if (inst && inst->cpus) FormatCpuList(inst->cpus, inst->cpuCount, text);
    return text.c_str();
}

// Visits a tree stored flat in step_all_machines, each machine before its children. An index
// outside the vector ends that branch, which is how the recursion stops, so stride must start
// positive.
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster) {
    if (index < 0 || index >= (int)step_all_machines.size()) return;
    // The heading belongs to the root, so it is printed once per walk, provided the walk starts at
    // index 0.
    if (index == 0) {
        if (cluster)
            catOut(14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", cluster);
        else {
            catOut(14, 774, "Job Step Status on Allocated Hosts \n");
            catOut(14, 775, "----------------------------------\n\n");
        }
    }
    const BVQ_MACH* m = step_all_machines[index];
    const char* state = m ? orEmpty(m->state) : "";
    if (strcmp(state, "SOME_RUNNING") == 0) state = "RUNNING";
    catOut(14, 776, "    %1$s:%2$s\n", m ? orEmpty(m->name) : "", state);
    int fan = hic_fan_out;
    // Without a positive fan-out there are no children to compute, and only the current machine is
    // printed.
    if (fan <= 0) return;
    // Children lie stride apart, and the stride grows by the fan-out at each level. With fan-out
    // 2, starting at index 0 and stride 1, the root has children 1 and 2; at stride 2, machine 1
    // has 3 and 5 and machine 2 has 4 and 6, so no machine is visited twice.
    for (int c = 1; c <= fan; c++) DisplayStepHTreePreorder(index + c * stride, depth + 1, stride * fan, cluster);
}

void DisplayStepLong(BVQ_STEP* s) {
    // The job record supplies the name, owner, hosts and queue date below and is read without
    // further tests, so a step without one prints nothing.
    if (!s || !s->jobRec) return;
    const BVQ_JOB* j = s->jobRec;
    const char* host = orEmpty(s->hostPart);
    const char* schedd = orEmpty(j->scheddHost);
    int active = 0, idle = 0;
    // This call must stay ahead of the host and node parts, which depend on the active value it
    // sets.
    string status = GetStepStatus(s->state, s->flags, 1, &active, &idle, s->preemption);
    std::fprintf(brev::cmdOut(), "=============== Job Step %s.%d.%d@%s ===============\n", host, s->jobNumber,
                 s->stepNumber, schedd);
    std::fprintf(brev::cmdOut(), "        Job Step Id: %s.%d.%d@%s\n", host, s->jobNumber, s->stepNumber, schedd);
    line(11, "           Job Name: %1$s\n", orEmpty(j->name));
    line(12, "          Step Name: %1$s\n", orEmpty(s->name));
    lineInt(13, "  Structure Version: %1$d\n", j->version);
    line(14, "              Owner: %1$s\n", orEmpty(j->owner));
    line(15, "         Queue Date: %1$s\n", StepTimeText(j->queueDate).c_str());
    line(16, "             Status: %1$s\n", status.c_str());
    // Only for a step that came back rejected: why it has not started.
    if (s->rejectReason && *s->rejectReason) std::fprintf(brev::cmdOut(), "      Reject Reason: %s\n", s->rejectReason);
    line(17, "      Dispatch Time: %1$s\n", StepTimeText(s->dispatchTime).c_str());
    const BVQ_TASK* first = firstTask(s);
    // The script row needs one of these two flag bits and a first task; the script is that task's
    // executable.
    if ((s->flags & (0x20000000 | 0x40000000)) && first)
        line(807, "Data Staging Script: %1$s\n", orEmpty(first->executable));
    line(19, "    Completion Date: %1$s\n", completedState(s->state) ? StepTimeText(s->completionDate).c_str() : "");
    line(20, "    Completion Code: %1$s\n",
         codeState(s->state) ? string::format("%d", s->completionCode).c_str() : "");
    const char* notify = "";
    switch (s->notification) {
    case 1: notify = "Error"; break;
    case 2: notify = "Start"; break;
    case 3: notify = "Never"; break;
    case 4: notify = "Complete"; break;
    // Zero and negative values read as "Always", while a value above 4 leaves the row empty.
    default: notify = s->notification <= 0 ? "Always" : ""; break;
    }
    line(26, "      Notifications: %1$s\n", notify);
    string size;
    // The record holds kilobytes and the formatter takes bytes, so a size of 2048 is passed on as
    // 2097152.
    AbbreviatedByteFormat2(size, s->imageSize * 1024);
    line(28, " Virtual Image Size: %1$s\n", size.c_str());
    line(602, "         Large Page: %1$s\n", s->largePage == 1 ? "Y" : s->largePage == 2 ? "M" : "N");
    line(750, "         Coschedule: %1$s\n", yesNo(s->coschedule));
    line(753, "       SMT required: %1$s\n", s->smt == 0 ? "no" : s->smt == 1 ? "yes" : "as_is");
    line(755, "    Snapwell Job: %1$s\n", yesNo(s->snapwell));
    if (s->snapwell) lineInt(756, "  Snapwell JobID: %1$d\n", s->snapwellJobId);
    line(432, "     Checkpointable: %1$s\n", s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    {
        string dir;
        const char* file = orEmpty(s->ckptFile);
        // The directory is put in front only of a file name that is not absolute: "/ckpt" and
        // "a.1" give "/ckpt/a.1", while "/x/a.1" is printed alone. The test for an empty directory
        // also protects the look at its last character.
        if (s->ckptDir && *s->ckptDir && file[0] != '/') {
            dir = s->ckptDir;
            if (dir[dir.length() - 1] != '/') dir += "/";
        }
        if (s->snapwell)
            catOut(14, 754, "  Checkpoint SubDir: %1$s%2$s\n", dir.c_str(), file);
        else
            catOut(14, 426, "    Checkpoint File: %1$s%2$s\n", dir.c_str(), file);
    }
    line(682, "   Ckpt Execute Dir: %1$s\n", orEmpty(s->ckptExecDir));
    line(517, "  Restart From Ckpt: %1$s\n", yesNo(s->restartFromCkpt));
    line(427, " Restart Same Nodes: %1$s\n", yesNo(s->restartSameNodes));
    line(30, "            Restart: %1$s\n", yesNo(s->restart));
    line(627, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    lineInt(628, " Preempt Wait Count: %1$d\n", s->preemptWaitCount);
    line(31, "     Hold Job Until: %1$s\n", StepTimeText(s->holdUntil).c_str());
    line(711, "               RSet: %1$s\n", orEmpty(s->rset));
    line(712, "Mcm Affinity Option: %1$s\n", orEmpty(s->mcmAffinity));
    line(789, "      Task Affinity: %1$s\n", orEmpty(s->taskAffinity));
    lineInt(790, "      Cpus Per Core:  %1$d\n", s->cpusPerCore);
    lineInt(797, "   Parallel Threads:  %1$d\n", s->parallelThreads);
    // A serial step shows its command and arguments here; for a parallel step they appear with the
    // master task in the node section.
    if (s->jobType == 0) {
        line(32, "                Cmd: %1$s\n", first ? orEmpty(first->executable) : "");
        line(33, "               Args: %1$s\n", first ? orEmpty(first->execArgs) : "");
    }
    line(34, "                Env: %1$s\n", "");
    line(35, "                 In: %1$s\n", orEmpty(s->input));
    line(36, "                Out: %1$s\n", orEmpty(s->output));
    line(37, "                Err: %1$s\n", orEmpty(s->error));
    line(38, "Initial Working Dir: %1$s\n", orEmpty(s->iwd));
    line(39, "         Dependency: %1$s\n", orEmpty(s->dependency));
    line(40, "Data Stg Dependency: %1$s\n", orEmpty(s->dstgDependency));
    if (s->taskGeometry && *s->taskGeometry) line(361, "      Task_geometry: %1$s\n", s->taskGeometry);
    line(362, "          Resources: %1$s\n", resourcesText(s->resources).c_str());
    line(777, "     Node Resources: %1$s\n", resourcesText(s->nodeResources).c_str());
    if (s->jobType == 0) {
        const BVQ_NODE* n = (s->nodeCount > 0 && s->nodes) ? s->nodes[0] : nullptr;
        line(41, "       Requirements: %1$s\n", n ? orEmpty(n->requirements) : "");
        line(42, "        Preferences: %1$s\n", n ? orEmpty(n->preferences) : "");
    }
    string type;
    switch (s->jobType) {
    case 0: type = "Serial"; break;
    case 1: type = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case 2: type = "PVM3"; break;
    default: break;
    }
    if (s->flags & 0x10000) type += " (Interactive)";
    line(43, "          Step Type: %1$s\n", type.c_str());
    if (s->jobType == 0) {
        line(44, "     Min Processors: %1$s\n", "");
        line(45, "     Max Processors: %1$s\n", "");
        bool multiclusterCase = s->multicluster && query_main;
        if (!multiclusterCase) {
            // The first machine is named only while the step is active; otherwise the row is
            // printed with an empty value, even if the record still lists machines.
            const char* h = (active && s->machineCount > 0 && s->machines && s->machines[0]) ? s->machines[0] : "";
            line(46, "     Allocated Host: %1$s\n", h);
        }
    }
    // The order of the tests matters: a step with both bits set is shown as slice_not_shared.
    line(342, "         Node Usage: %1$s\n",
         (s->flags & 0x4000000) ? "slice_not_shared" : (s->flags & 0x100000) ? "not_shared" : "shared");
    line(47, "    Submitting Host: %1$s\n", orEmpty(j->submitHost));
    line(656, "        Schedd Host: %1$s\n", schedd);
    line(670, "      Job Queue Key: %1$s\n", "");
    line(48, "        Notify User: %1$s\n", orEmpty(s->notifyUser));
    line(49, "              Shell: %1$s\n", orEmpty(s->shell));
    line(50, "  Brevane Group: %1$s\n", orEmpty(s->stepGroup));
    line(51, "              Class: %1$s\n", orEmpty(s->className));
    const BVQ_LIMITS* l = s->limits;
    {
        // The checkpoint limits are stored as int while limitPair reads long long, so they are
        // copied into a wider pair first. Passing the int array through a cast would read the
        // wrong bytes.
        long long ck[2] = {l ? l->ckpt[0] : 0, l ? l->ckpt[1] : 0};
        limitPair(429, "    Ckpt Hard Limit: %1$s\n", 431, "    Ckpt Soft Limit: %1$s\n", l ? ck : nullptr,
                  FormatTimeLimit);
    }
    limitPair(53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", l ? l->cpu : nullptr, FormatTimeLimit);
    limitPair(57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", l ? l->data : nullptr, FormatByteLimit);
    limitPair(779, "      As Hard Limit: %1$s\n", 780, "      As Soft Limit: %1$s\n", l ? l->as : nullptr, FormatByteLimit);
    limitPair(781, "   Nproc Hard Limit: %1$s\n", 782, "   Nproc Soft Limit: %1$s\n", l ? l->nproc : nullptr,
              FormatUnitLimit);
    limitPair(783, " Memlock Hard Limit: %1$s\n", 784, " Memlock Soft Limit: %1$s\n", l ? l->memlock : nullptr,
              FormatByteLimit);
    limitPair(785, "   Locks Hard Limit: %1$s\n", 786, "   Locks Soft Limit: %1$s\n", l ? l->locks : nullptr,
              FormatUnitLimit);
    limitPair(787, "  Nofile Hard Limit: %1$s\n", 788, "  Nofile Soft Limit: %1$s\n", l ? l->nofile : nullptr,
              FormatUnitLimit);
    limitPair(61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", l ? l->core : nullptr, FormatByteLimit);
    limitPair(65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", l ? l->file : nullptr, FormatByteLimit);
    limitPair(69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", l ? l->stack : nullptr,
              FormatByteLimit);
    limitPair(73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", l ? l->rss : nullptr, FormatByteLimit);
    limitPair(77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", l ? l->stepCpu : nullptr,
              FormatTimeLimit);
    limitPair(81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", l ? l->wallClock : nullptr,
              FormatTimeLimit);
    line(84, "            Comment: %1$s\n", orEmpty(s->comment));
    line(85, "            Account: %1$s\n", orEmpty(s->account));
    line(86, "         Unix Group: %1$s\n", orEmpty(j->unixGroup));
    line(621, "      Bulk Transfer: %1$s\n", s->bulkTransfer > 0 ? "Yes" : "No");
    line(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapterReqs, (int)s->adapterReqs.size()));
    lineInt(417, "          Step Cpus: %1$d\n", (int)s->consumedCpus);
    // One string serves the three memory rows in turn; each row is printed before the next call
    // fills it again.
    string mem;
    line(500, "Step Virtual Memory: %1$s\n", AbbreviatedByteFormat3(mem, s->consumedVMem).c_str());
    line(501, "   Step Real Memory: %1$s\n", AbbreviatedByteFormat3(mem, s->consumedMem).c_str());
    line(804, "Step Large Page Mem: %1$s\n", AbbreviatedByteFormat3(mem, s->consumedLargePage).c_str());
    string usage;
    FormatNetworkUsage(s, usage);
    line(828, "     Network Usages: %1$s\n", usage.c_str());
    std::fprintf(brev::cmdOut(), "       Scheduler ID: %s\n", orEmpty(j->schedulerId));
    // Serial steps have shown their host and requirements above, so only parallel and PVM steps
    // get the node section, and only while active with at least one node.
    if ((s->jobType == 1 || s->jobType == 2) && active && s->nodeCount > 0) displayNodes(s);
}
