// The virtual addresses of a parallel step checkpointed through the checkpoint/restart
// product: taken from the network's vipserver at the step's start (one per machine, one for
// the parallel master, one mounted on this daemon's interface), written with the task
// instances that use them into the virtual-address file, copied with the job id file into the
// step's checkpoint subdirectory as the owner, read back on a restart, and given back once.
#include "schedd/SqSnapwell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/VelmoraVipClient.h"
#include "core/BvError.h"
#include "core/KernelPath.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "schedd/SqTracker.h"
#include "schedd/SqUserMapper.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Event.h"

namespace {

// These texts prefix the log lines. Those of the vipserver operations also label get_ref, beginUse
// and their counterparts, so the two halves of a pair carry the same name.
const char* const kAddOp = "int SqStep::addSnapwellVirtualInfo(String&, String&)";
const char* const kReleaseOp = "void SqStep::releaseVirtualAddresses()";
const char* const kRestartOp = "int SqStep::addSnapwellVirtualRestartInfo(String&)";
const char* const kVipFileOp = "static int SqStep::writeVipFile(const String&, const String&, const String&, String&)";
const char* const kJobIdFileOp =
    "static int SqStep::writeSnapwellJobIdFile(const String&, const String&, const String&, String&)";

// What is read of a checkpoint subdirectory file.
constexpr size_t kVipFileCap = 4 << 20;
// A longer job id file is cut at this length by the reading child, not refused.
constexpr size_t kJobIdRead = 1023;

std::string errnoText(int e) {
    char buf[128];
    // This is the GNU form of strerror_r: it returns the text, which need not lie in buf, so the
    // returned pointer is used. The result is copied into the string before buf goes out of scope.
    return strerror_r(e, buf, sizeof buf);
}

void vipTime(const char* what) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s.\n", (int)tv.tv_sec, (int)tv.tv_usec, what);
}

// this_cluster can be null as well, so the result still has to be tested before a vipserver is
// looked up in it.
BvCluster* clusterOr(BvCluster* c) { return c ? c : BvConfig::this_cluster; }

// A step id is part of a /tmp file name: no slash, no "..", no blank.
bool safeStepId(const std::string& id) {
    // Both /tmp file writers test this before they unlink or open. An id such as "a/b" or "a..b"
    // leaves their descriptor at -1 and ends in the branch for a file that cannot be created.
    return !id.empty() && id.find('/') == std::string::npos && id.find("..") == std::string::npos &&
           id.find_first_of(" \t\n") == std::string::npos;
}

// The usage record of a node for the machine of an instance, or null.
NodeMachineUsage* usageFor(Node* node, const TaskInstance* ti) {
    Machine* m = ti->machine();
    for (NodeMachineUsage& u : node->machines()) {
        Machine* um = u.machine();
        // Matching by name as well covers a record or an instance whose machine object is not set.
        // The pointer leads to the node's own record, so an address written through it stays with
        // the node.
        if ((m && um && m == um) || u.machineName == ti->machineName) return &u;
    }
    return nullptr;
}

bool sameMachine(const TaskInstance* a, const string& keptName, Machine* kept) {
    Machine* m = a->machine();
    // When both machine objects are known they decide alone, whatever the names say. The names
    // count if one of the objects is missing.
    if (m && kept) return m == kept;
    return a->machineName == keptName;
}

// The elements of a list, in order, for a range loop.
template <class T>
std::vector<T*> each(const UiList<T>& l) {
    // The list is copied into a vector of pointers, so a loop needs no cursor. The elements stay
    // the list's property.
    std::vector<T*> v;
    typename UiList<T>::cursor_t c = nullptr;
    for (T* e = l.next(c); e; e = l.next(c)) v.push_back(e);
    return v;
}

// The last complete line of a child's output, for a log line.
std::string lastLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // Newlines and blanks at the end are already gone, so "a\nb\n" gives "b" and not an empty
    // text. Output of nothing but newlines and blanks gives an empty string.
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Reports a child's output under a label, one log line each.
void reportOutput(const char* label, const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) dprintfx(D_ALWAYS, "%s: %s\n", label, line.c_str());
}

// A child that reads one file as a user, never through a link, and writes it to its output.
class ReadAsUserProcess : public TrackerProcess {
public:
    ReadAsUserProcess(const string& user, const std::string& path, size_t cap)
        : TrackerProcess(user), path_(path), cap_(cap) {}
    void execIt() override {
        // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
        // hanging on a FIFO that has no writer, and the test on the open descriptor below then
        // turns away what is not a regular file.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // The exit code carries the errno to the parent, where readAsUser returns it as its
        // result. An exit status has eight bits, hence the mask.
        if (fd < 0) _exit(errno & 0xff);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) _exit(EINVAL);
        char buf[8192];
        size_t total = 0;
        while (total < cap_) {
            // The request is cut to what is left of the cap. With a cap of 1023, the first read
            // asks for 1023 bytes and not for the 8192 of the buffer, and a longer file ends there
            // with exit code 0.
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap_ - total));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ssize_t off = 0;
            // A write to a pipe may take just part of the data, so the rest is offered again from
            // off until the block is out.
            while (off < n) {
                ssize_t w = ::write(1, buf + off, (size_t)(n - off));
                if (w <= 0) _exit(EIO);
                off += w;
            }
            total += (size_t)n;
        }
        _exit(0);
    }

private:
    std::string path_;
    size_t cap_;
};

sqsnapwell::ChildResult runChild(Process& p, const std::string& program, const std::vector<std::string>& args) {
    sqsnapwell::ChildResult r;
    int out[2];
    // Both ends are close-on-exec, so another program started meanwhile does not keep the write
    // end. An inherited copy would hold the pipe open after this child had ended.
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.start = -errno;
        return r;
    }
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Input comes from /dev/null, so the child cannot wait for a terminal. Output and errors share
    // one pipe and arrive in r.output together.
    int fds[3] = {null, out[1], out[1]};
    // The pointers lead into the strings of args, which outlive the spawn. The closing null marks
    // the end of the list, as exec requires.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Event exited;
    // The parent closes its own copy of the write end right after this, started or not. Otherwise
    // reading out[0] would see no end of file when the child exits.
    r.start = p.spawnfd(&exited, fds, program.c_str(), argv.data());
    ::close(out[1]);
    if (null >= 0) ::close(null);
    if (r.start != 0) {
        ::close(out[0]);
        return r;
    }
    BvCluster* c = BvConfig::this_cluster;
    int limit = (int)(c ? c->intValue("CLUSTER_EXIT_TIMEOUT", 60) : 60);
    // A configured limit of zero or less would give no usable wait, so it falls back to 60
    // seconds.
    if (limit <= 0) limit = 60;
    std::string unused;
    r.inTime = sqexit::awaitChild(p, exited, out[0], -1, limit, r.output, unused, 1 << 20);
    ::close(out[0]);
    int st = p.exitStatus();
    // A child ended by a signal gets the shell's convention of 128 plus the signal: SIGTERM, 15,
    // gives 143.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    // A child that overran the limit must not look like a success. If its code is 0 it becomes 128
    // + 9 = 137, so callers that test just start and code still see a failure.
    if (!r.inTime && r.code == 0) r.code = 128 + SIGKILL;
    return r;
}

}  // namespace

// ================================================================ helpers

namespace sqsnapwell {

std::string routeInterface(const std::string& table, const std::string& address) {
    in_addr a;
    // Anything but IPv4 text yields an empty name, the same result as for an address that no route
    // covers.
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return {};
    std::istringstream in(table);
    std::string line, best;
    int bestLen = -1;
    long bestMetric = 0;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        // A line with fewer than these eight columns is skipped. Columns after the mask are not
        // read.
        if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        char* e1 = nullptr;
        char* e2 = nullptr;
        char* e3 = nullptr;
        // The kernel prints the addresses as the 32-bit words they are in memory.
        uint32_t d = (uint32_t)strtoul(dest.c_str(), &e1, 16), m = (uint32_t)strtoul(mask.c_str(), &e2, 16);
        unsigned long fl = strtoul(flags.c_str(), &e3, 16);
        // Each end pointer must have reached the terminator, so a column with a stray character
        // disqualifies the line. Routes without bit 0x1 in their flags are passed over too.
        if (*e1 || *e2 || *e3 || !(fl & 0x1)) continue;
        // Address, mask and destination are compared as words in memory order, without a byte
        // swap. On a little-endian host, address word 0302010A with mask 0000FFFF gives 0000010A,
        // which matches a destination of 0000010A.
        if ((a.s_addr & m) != d) continue;
        // Counting the set bits gives the prefix length in either byte order: 0000FFFF counts 16.
        // A default route has mask 0 and length 0, which still beats the initial -1, so it is
        // taken when nothing more specific matches.
        int len = __builtin_popcount(m);
        long mt = strtol(metric.c_str(), nullptr, 10);
        // The longest prefix wins, and between equal prefixes the lower metric. With both equal,
        // the route listed first stays.
        if (len > bestLen || (len == bestLen && mt < bestMetric)) {
            best = iface;
            bestLen = len;
            bestMetric = mt;
        }
    }
    return best;
}

bool nextLine(const std::string& text, size_t& at, std::string& line) {
    if (at >= text.size()) return false;
    size_t nl = text.find('\n', at);
    // The line keeps its newline, which oneValue and twoValues count on. For "a=1\nb=2\n" the
    // position goes from 0 to 4 to 8, and the next call returns false.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // A longer line is handed out in pieces of at most 8191 bytes, and the next call goes on
    // inside it.
    end = std::min(end, at + 8191);
    line = text.substr(at, end - at);
    at = end;
    return true;
}

bool oneValue(const std::string& line, std::string& value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    // The last character is taken to be the newline and dropped, so the line must still have it.
    // "STEP::step_tovra_count=3\n" gives "3", and a line that ends right after the equals sign
    // gives an empty value with true.
    size_t end = line.empty() ? 0 : line.size() - 1;
    value = end > eq + 1 ? line.substr(eq + 1, end - eq - 1) : std::string();
    return true;
}

bool twoValues(const std::string& line, std::string& first, std::string& second) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    // The colon is searched for after the first equals sign, so the "::" in the record's name is
    // not mistaken for the separator. "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n"
    // gives "3" and "0".
    size_t colon = line.find(':', eq + 1);
    if (colon == std::string::npos) return false;
    size_t eq2 = line.find('=', colon + 1);
    if (eq2 == std::string::npos) return false;
    first = line.substr(eq + 1, colon - eq - 1);
    size_t end = line.size() - 1;
    second = end > eq2 + 1 ? line.substr(eq2 + 1, end - eq2 - 1) : std::string();
    return true;
}

bool dottedIpv4(const std::string& s) {
    in_addr a;
    // inet_pton takes four decimal parts and nothing else, so host names and shortened forms are
    // refused.
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool printableJobId(const std::string& s) {
    if (s.empty()) return false;
    // Bytes from 0x21 to 0x7e pass. Blanks, control characters and bytes from 0x80 up are refused,
    // and an empty id has been refused already.
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

ChildResult runAs(const std::string* user, const std::string& program, const std::vector<std::string>& args) {
    // A given user gets a child that runs as that user. With null, the child is made with ids 0
    // and 0, which the interface commands use.
    if (user) {
        TrackerProcess p{string(user->c_str())};
        return runChild(p, program, args);
    }
    BrevProcess p(0, 0);
    return runChild(p, program, args);
}

int readAsUser(const std::string& user, const std::string& path, size_t cap, std::string& content) {
    ReadAsUserProcess p(string(user.c_str()), path, cap);
    // The class's own execIt does the reading and exits, so the program and argument named here
    // just fill the call.
    ChildResult r = runChild(p, "/bin/true", {"read"});
    if (r.start != 0) return -r.start > 0 ? -r.start : EIO;
    // The output is handed over before the time-out and the exit code are looked at. On a failure
    // the caller can still find the child's own words in it.
    content = r.output;
    if (!r.inTime) return ETIMEDOUT;
    return r.code;
}

}  // namespace sqsnapwell

using namespace sqsnapwell;

// ================================================================ the step's operations

bool SqStep::takesVirtualAddresses() const {
    StepVars* v = stepVars();
    // A step without variables takes no addresses. addSnapwellVirtualInfo relies on this: once the
    // test is true, it may use the variables without checking them for null.
    return v && v->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE && stepType == 1 &&
           (v->flags & StepVars::SV_SNAPWELL) && !(v->flags & StepVars::SV_MPICH);
}

string SqStep::ckptSubdir() const {
    StepVars* v = stepVars();
    if (!v) return string();
    // A checkpoint file given with a full path is the subdirectory by itself; a relative one is
    // put under the checkpoint directory. Directory "/ck" and file "run1" give "/ck/run1".
    if (!v->ckptFile.empty() && v->ckptFile[0] == '/') return v->ckptFile;
    return v->ckptDir + "/" + v->ckptFile;
}

int SqStep::assignVirtualAddresses(const std::vector<string>& addresses, int machineCount,
                                   std::vector<std::string>& lines, int& used, string& errorText) {
    used = 0;
    NodeMachineUsage* kept = nullptr;
    string keptName;
    Machine* keptMachine = nullptr;
    int index = 0;
    for (Node* node : each(nodes())) {
        for (Task* task : each(node->tasks())) {
            // Instances of the master task are left out here. Their address is
            // masterVirtualAddress, which the caller picks from the end of the list.
            if (task->type == Task::TASK_MASTER) continue;
            for (TaskInstance* ti : each(task->instances())) {
                if (ti->machineName.empty()) {
                    errorText = string::format("Step %s task %d has a NULL machine.\n", id().c_str(), ti->taskId);
                    return -1;
                }
                // A new address is taken when the machine differs from that of the instance
                // before. Instances on A, A, B take addresses 0 and 1 and leave used at 2, while
                // A, B, A would need three. kept lives outside the loops, so a run continues
                // across tasks and nodes.
                if (!kept || !sameMachine(ti, keptName, keptMachine)) {
                    if (kept) ++index;
                    NodeMachineUsage* u = usageFor(node, ti);
                    if (!u) {
                        errorText = string::format("Step %s has a NULL NodeMachineUsage object for machine %s.\n",
                                                   id().c_str(), ti->machineName.c_str());
                        return -1;
                    }
                    // A machine whose instances do not follow each other would take the
                    // master's or the daemon's address.
                    if (index >= machineCount || index >= (int)addresses.size()) {
                        errorText = string::format(
                            "Step %s has more runs of task instances on one machine than the %d machines it has.\n",
                            id().c_str(), machineCount);
                        return -1;
                    }
                    u->virtualAddress = addresses[(size_t)index];
                    // One line opens each run and states its number of instances: a count of 2
                    // with 3 instances gives 6. applyVipFile computes the same product on a
                    // restart and compares it.
                    lines.push_back(string::format("STEP_TOVRA::virtual_ip=%s:task_instance_count=%d\n",
                                                   u->virtualAddress.c_str(), u->count * task->instanceCount)
                                        .str());
                    kept = u;
                    keptName = ti->machineName;
                    keptMachine = ti->machine();
                }
                // Every instance of a run gets the same address, and its line follows the run's
                // STEP_TOVRA line. The restart reads them in that order.
                ti->virtualAddress = kept->virtualAddress;
                lines.push_back(
                    string::format("TASK_INSTANCE::task_id=%d:task_instance_adapter_count=0\n", ti->taskId).str());
            }
        }
    }
    // With no plain instance at all, used is 0, so the caller can give back every machine address.
    used = kept ? index + 1 : 0;
    return 0;
}

int SqStep::addSnapwellVirtualInfo(string& vipFileName, string& errorText, BvCluster* cluster) {
    StepVars* v = stepVars();
    // A restarted step gets its addresses from the saved file through
    // addSnapwellVirtualRestartInfo, so it must not draw new ones here. The return of 0 then means
    // there was nothing to do, and vipFileName is left as it was.
    if (!takesVirtualAddresses() || (v->flags & StepVars::SV_RESTART)) return 0;
    cluster = clusterOr(cluster);
    const char* sid = id().c_str();
    if (snapwellNetwork.empty() && !networkUsages.empty()) snapwellNetwork = networkUsages[0].name;
    std::vector<VipNetwork> nets;
    nets.reserve(5);
    nets.push_back({snapwellNetwork, {}});
    // A step without nodes or machines cannot be given addresses: the start refuses it.
    if (nodes().count() == 0) {
        errorText = string::format("Step %s doesn't have any Node objects.\n", sid);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    // Just the first node is tested for machines; the others enter the sum below with whatever
    // they have.
    if (nodes().first()->machines().empty()) {
        errorText = string::format("Step %s doesn't have a machine list.\n", sid);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    dprintfx(D_CKPT, "CKPT: %s: %s: %d networks: %s\n", kAddOp, sid, (int)nets.size(), nets[0].name.c_str());
    int machines = 0;
    // The sum runs over the nodes' machine lists, so a machine listed under two nodes counts twice
    // and gets room for two addresses.
    for (Node* n : each(nodes())) machines += (int)n->machines().size();
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", kAddOp, sid, machines);

    int fd = -1;
    std::string path;
    bool failed = false;
    for (VipNetwork& net : nets) {
        VelmoraVipClient* vc = cluster ? cluster->findVipserver(net.name) : nullptr;
        if (!vc) {
            errorText = string::format("CKPT: %s: %s: No vipserver found for network %s.\n", kAddOp, sid,
                                       net.name.c_str());
            dprintfx(D_ALWAYS, "%s", errorText.c_str());
            failed = true;
            break;
        }
        // A step that names no network is served by the first listed vipserver.
        net.name = snapwellNetwork = vc->network();
        // The reference and the use are taken before the try block and ended after the catch, so
        // an error thrown by the vipserver client does not leave them open.
        vc->get_ref(kAddOp);
        vc->beginUse(kAddOp);
        try {
            vipTime("before status");
            vc->status(nullptr, nullptr);
            vipTime("after status");
            string mask;
            vipserverNetmask = vc->getVipserverNetmask(mask);
            vipTime("before get");
            // With 3 machines, 5 addresses are asked for. Numbers 0 to 2 serve the machines,
            // number 3 the parallel master and number 4, the last, the daemon's interface. The
            // code below counts on these places.
            vc->get(machines + 2, net.addresses, sid);
            vipTime("after get");
            dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", kAddOp, sid,
                     (int)net.addresses.size(), net.name.c_str());
            snapwell_get_and_set_interface_name(vc->address());
            // From here the step holds addresses. If a later part fails, the clean-up at the end
            // looks at this flag to decide whether there is something to release.
            virtual_addresses_released = false;
        } catch (BvError* e) {
            // Errors are thrown as pointers, so the handler owns the object and has to delete it
            // after logging.
            e->explain(D_ALWAYS);
            delete e;
            failed = true;
        }
        vc->endUse(kAddOp);
        vc->rel_ref(kAddOp);
        if (failed) break;
    }
    VipNetwork& net = nets[0];
    if (!failed && snapwell_set_and_mount_schedd_virtual_interface(net.addresses.back(), vipserverNetmask) != 0)
        failed = true;
    if (!failed) {
        path = "/tmp/.ckpt_vip.dat" + id().str();
        vipFileName = string(path.c_str());
        // The open insists on creating the file. What an earlier start of the step left is
        // unlinked first, and a file or link that appears in between makes the open fail instead
        // of being written through. Mode 0644 lets the owner's cp read the file.
        if (safeStepId(id().str())) {
            ::unlink(path.c_str());
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
            errorText = string::format("%s: %s: Unable to create the file %s.\n", kAddOp, sid, path.c_str());
            dprintfx(D_ALWAYS, "%s", errorText.c_str());
            failed = true;
        }
    }
    if (!failed) {
        masterVirtualAddress = net.addresses[net.addresses.size() - 2];
        // The run and instance lines are collected before anything is written, so a step whose
        // machines do not fit fails without a record in the file.
        std::vector<std::string> walk;
        int used = 0;
        string walkError;
        if (assignVirtualAddresses(net.addresses, machines, walk, used, walkError) != 0) {
            dprintfx(D_ALWAYS, "%s", walkError.c_str());
            errorText = walkError;
            failed = true;
        }
        struct Record {
            const char* name;
            std::string line;
        };
        std::vector<Record> records;
        if (!failed) {
            // applyVipFile expects this same order: version, master address, count, then the runs
            // with their instances. A change on one side has to be made on the other.
            records.push_back({"BV_API_VERSION", string::format("BV_API_VERSION::version=%d\n", kApiVersion).str()});
            records.push_back({"STEP_PEXA", "STEP_PEXA::virtual_ip=" + masterVirtualAddress.str() + "\n"});
            // The count is the number of machines, not of runs. For the restart it is an upper
            // bound: with 3 recorded, a step with two runs is accepted and one with four is
            // refused.
            records.push_back({"STEP", string::format("STEP::step_tovra_count=%d\n", machines).str()});
            for (const std::string& l : walk)
                records.push_back({l.compare(0, 10, "STEP_TOVRA") == 0 ? "STEP_TOVRA" : "TASK_INSTANCE", l});
        }
        for (const Record& r : records) {
            // A short write counts as a failure too, since a truncated record could not be read
            // back.
            if (::write(fd, r.line.data(), r.line.size()) != (ssize_t)r.line.size()) {
                dprintfx(D_ALWAYS, "%s: Error writing %s record to the file %s.\n", kAddOp, r.name, path.c_str());
                failed = true;
                break;
            }
        }
        // Machines that no instance of a plain task met (those of the master task alone) have
        // no use for their addresses: they go back now, not at the step's end.
        if (!failed && used < machines) {
            // With 4 machines and 3 used, address 3 goes back. Erasing it moves the master's and
            // the daemon's addresses down, but both have already been taken from their places by
            // now.
            std::vector<string> unused(net.addresses.begin() + used, net.addresses.begin() + machines);
            // cluster is not tested for null here. Without it no vipserver would have been found
            // above and failed would be set.
            VelmoraVipClient* vc = cluster->findVipserver(net.name);
            if (vc) {
                vc->get_ref(kAddOp);
                vc->beginUse(kAddOp);
                try {
                    vipTime("before release");
                    vc->release(unused);
                    vipTime("after release");
                    net.addresses.erase(net.addresses.begin() + used, net.addresses.begin() + machines);
                    dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", kAddOp, sid,
                             (int)unused.size(), net.name.c_str());
                } catch (BvError* e) {
                    // The step starts even if the surplus could not be given back. The error is
                    // logged and failed stays false.
                    e->explain(D_ALWAYS);
                    delete e;
                }
                vc->endUse(kAddOp);
                vc->rel_ref(kAddOp);
            }
        }
    }
    if (!failed) {
        virtual_addresses_released = false;
        ::close(fd);
        return 0;
    }
    // Everything obtained goes back at once.
    snapwell_unmout_schedd_virtual_interface();
    dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", kAddOp, sid, -1);
    for (VipNetwork& n : nets) {
        if (n.addresses.empty()) continue;
        VelmoraVipClient* vc = cluster ? cluster->findVipserver(n.name) : nullptr;
        if (!vc) {
            errorText = string::format("CKPT: %s: %s: No vipserver found for network %s.\n", kAddOp, sid, n.name.c_str());
            dprintfx(D_ALWAYS, "%s", errorText.c_str());
            continue;
        }
        vc->get_ref(kAddOp);
        vc->beginUse(kAddOp);
        // The flag is false once the get above has succeeded and turns true after a release that
        // did not throw. An error here leaves it false, so the step still counts as holding
        // addresses.
        if (!virtual_addresses_released) {
            try {
                vipTime("before release");
                vc->release(n.addresses);
                vipTime("after release");
                virtual_addresses_released = true;
            } catch (BvError* e) {
                e->explain(D_ALWAYS);
                delete e;
            }
        }
        vc->endUse(kAddOp);
        vc->rel_ref(kAddOp);
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

void SqStep::releaseVirtualAddresses(BvCluster* cluster) {
    // A second call returns at once after a successful release, so the same addresses are not
    // given back twice.
    if (virtual_addresses_released) return;
    cluster = clusterOr(cluster);
    const char* sid = id().c_str();
    std::vector<VipNetwork> nets;
    nets.reserve(5);
    VipNetwork net{snapwellNetwork, {}};
    // Instances on one machine share an address, so duplicates are filtered out, and empty entries
    // of instances that got none are skipped. Four instances on two machines add two addresses to
    // the master's and the daemon's.
    auto add = [&net](const string& a) {
        if (!a.empty() && std::find(net.addresses.begin(), net.addresses.end(), a) == net.addresses.end())
            net.addresses.push_back(a);
    };
    add(masterVirtualAddress);
    add(snapwell_schedd_vip);
    // The addresses are gathered from the instances and not from the usage records. A run's
    // address was given to its instances, so none in use is missed.
    for (Node* n : each(nodes()))
        for (Task* t : each(n->tasks()))
            for (TaskInstance* ti : each(t->instances())) add(ti->virtualAddress);
    if (!net.name.empty() || !net.addresses.empty()) nets.push_back(net);
    // The mounted address is among those released below, so the interface is taken down first.
    snapwell_unmout_schedd_virtual_interface();
    for (VipNetwork& n : nets) {
        VelmoraVipClient* vc = cluster ? cluster->findVipserver(n.name) : nullptr;
        if (!vc) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", kReleaseOp, sid, n.name.c_str());
            // The released flag stays false for a network without a vipserver, so a later call can
            // try again.
            continue;
        }
        vc->get_ref(kReleaseOp);
        vc->beginUse(kReleaseOp);
        try {
            vipTime("before status");
            vc->status(nullptr, nullptr);
            vipTime("after status");
            vipTime("before release");
            vc->release(n.addresses);
            vipTime("after release");
            dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", kReleaseOp, sid,
                     (int)n.addresses.size(), n.name.c_str());
            virtual_addresses_released = true;
        } catch (BvError* e) {
            e->explain(D_ALWAYS);
            delete e;
        }
        vc->endUse(kReleaseOp);
        vc->rel_ref(kReleaseOp);
    }
    StepVars* v = stepVars();
    // This part runs whatever became of the release. It takes the master's address out of the
    // daemon's own machine lookup, which needs it in binary form.
    if (v && (v->flags & StepVars::SV_SNAPWELL)) {
        in_addr a;
        if (inet_pton(AF_INET, masterVirtualAddress.c_str(), &a) != 1)
            dprintfx(D_ALWAYS, "PEXA: %s: Unable to convert master virtual address \"%s\" to an in_addr for step %s.\n",
                     kReleaseOp, masterVirtualAddress.c_str(), sid);
        else if (!Machine::remove_aux_in_addr(a))
            dprintfx(D_ALWAYS, "PEXA: %s: Unable to remove master virtual address \"%s\" from Machine BTrees for step %s.\n",
                     kReleaseOp, masterVirtualAddress.c_str(), sid);
    }
}

// ---------------------------------------------------------------- the daemon's interface

void SqStep::snapwell_get_and_set_interface_name(const string& vipserver) {
    // The routing table, not a pipeline of tools: the best route to the vipserver names the
    // interface (an address is never matched as a part of another).
    std::ifstream in(brev::kernelPath("/proc/net/route").c_str());
    // Without a readable routing table the method returns early and leaves the interface name as
    // it was.
    if (!in) {
        dprintfx(D_ALWAYS, "Unable to find interface name for vipserver %s\n", vipserver.c_str());
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A vipserver that no route covers empties the name, replacing an earlier one. Unmounting
    // refuses to run with an empty name.
    snapwell_schedd_interface_name = string(routeInterface(text.str(), vipserver.str()).c_str());
    if (snapwell_schedd_interface_name.empty())
        dprintfx(D_ALWAYS, "%s: snapwell_schedd_interface_name set failed for vipserver %s\n", id().c_str(),
                 vipserver.c_str());
    else
        dprintfx(D_CKPT, "%s: snapwell_schedd_interface_name is set to %s\n", id().c_str(),
                 snapwell_schedd_interface_name.c_str());
}

namespace {
std::string interfaceCommand() {
    BvCluster* c = BvConfig::this_cluster;
    // Without a cluster configuration the same default path is used as for a missing setting.
    return c ? c->value("VIP_INTERFACE_COMMAND", "/etc/ifconfig").str() : std::string("/etc/ifconfig");
}
std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string s = program;
    // The first argument is the program's short name, so it is left out and the full path shown in
    // its place. The text is for the log; the child gets the arguments as a list and no shell
    // parses them.
    for (size_t i = 1; i < args.size(); ++i) s += " " + args[i];
    return s;
}
}  // namespace

int SqStep::snapwell_set_and_mount_schedd_virtual_interface(const string& vip, const string& netmask) {
    // An empty address also arrives here when the restart got no fresh one, and this test turns it
    // into an ordinary mount failure.
    if (vip.empty() || netmask.empty()) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, either vip or netmask is empty\n", id().c_str());
        return -1;
    }
    std::string program = interfaceCommand();
    std::vector<std::string> args{"ifconfig", snapwell_schedd_interface_name.str(), "alias", vip.str(), "netmask",
                                  netmask.str(), "up"};
    dprintfx(D_ALWAYS, "2WA mounting interface by %s\n", commandLine(program, args).c_str());
    // Root is taken in the child alone: the daemon's other threads keep their identity.
    ChildResult r = runAs(nullptr, program, args);
    if (r.start == 0 && r.code == 0) {
        // The address is recorded after the command has succeeded. A filled snapwell_schedd_vip
        // therefore says that a mount took place, and both the unmount and releaseVirtualAddresses
        // go by it.
        snapwell_schedd_vip = vip;
        dprintfx(D_CKPT, "%s: mounting virtual interface successed, vip = %s, netmask = %s\n", id().c_str(), vip.c_str(),
                 netmask.c_str());
        return 0;
    }
    // The reason is taken from the best source there is: the start error, then the last line the
    // command printed, then its exit code.
    std::string reason = r.start != 0 ? errnoText(-r.start) : lastLine(r.output);
    if (reason.empty()) reason = string::format("exit code %d", r.code).str();
    dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, vip = %s, netmask = %s\n, reason = %s", id().c_str(),
             vip.c_str(), netmask.c_str(), reason.c_str());
    return -1;
}

int SqStep::snapwell_unmout_schedd_virtual_interface() {
    // An empty address means the daemon's interface was not mounted. The clean-up of a failed
    // start comes through here as well and does not look at the result.
    if (snapwell_schedd_vip.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip is empty\n", id().c_str());
        return -1;
    }
    if (snapwell_schedd_interface_name.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, interfacename is empty\n", id().c_str());
        return -1;
    }
    std::string program = interfaceCommand();
    std::vector<std::string> args{"ifconfig", snapwell_schedd_interface_name.str(), "delete", snapwell_schedd_vip.str()};
    dprintfx(D_ALWAYS, "2WA un-mounting interface by %s\n", commandLine(program, args).c_str());
    ChildResult r = runAs(nullptr, program, args);
    if (r.start == 0 && r.code == 0)
        dprintfx(D_CKPT, "%s: un-mounting virtual interface successed, vip = %s, interface_name = %s\n", id().c_str(),
                 snapwell_schedd_vip.c_str(), snapwell_schedd_interface_name.c_str());
    else
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip = %s, interface_name= %s\n", id().c_str(),
                 snapwell_schedd_vip.c_str(), snapwell_schedd_interface_name.c_str());
    return 0;
}

// ---------------------------------------------------------------- the subdirectory files

int SqStep::createSnapwellJobIdFile(string& jobIdFileName, string& errorText) {
    std::string path = "/tmp/.snapwell_job_id.dat" + id().str();
    jobIdFileName = string(path.c_str());
    int fd = -1;
    // The id test, the unlink and the exclusive create are the same as for the virtual-address
    // file, and 0644 again lets the owner's cp read the result.
    if (safeStepId(id().str())) {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        errorText = string::format("Cannot open checkpoint snapwell job id file, %s.\n", path.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    std::string body = snapwellJobId.str();
    // The id is written with a closing null byte. addSnapwellJobIdInfo cuts the text at the first
    // one when it reads the file back.
    body.push_back('\0');
    ssize_t w = ::write(fd, body.data(), body.size());
    (void)w;
    ::close(fd);
    return 0;
}

namespace {

// One copy of a /tmp file into the subdirectory as the owner; removes the source when done.
int copyAsOwner(const string& source, const string& ckptSubdir, const string& userName, const char* name,
                const char* label, string& errorText) {
    std::string user = userName.str();
    std::string dest = ckptSubdir.str() + "/" + name;
    dprintfx(D_CKPT, "CKPT: copying %s to user's ckpt_subdir.\n", name);
    // The copy runs as the owner, so the owner's permissions decide whether the target may be
    // written, and the new file belongs to that user.
    ChildResult r = runAs(&user, "/bin/cp", {"cp", source.str(), dest});
    if (r.start != 0) {
        errorText = string::format("CKPT: Unable to copy %s to %s.\n", source.c_str(), dest.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        // Callers see a negative errno if the child could not be started, the command's exit code
        // if it failed, and 0 on success. The source is removed just in the last case.
        return r.start;
    }
    if (r.code != 0) {
        reportOutput(label, r.output);
        errorText = string::format("CKPT: Unable to copy %s to %s, rc=%d.\n", source.c_str(), dest.c_str(), r.code);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return r.code;
    }
    ::unlink(source.c_str());
    return 0;
}

}  // namespace

int SqStep::writeVipFile(const string& vipFileName, const string& ckptSubdir, const string& userName,
                         string& errorText) {
    if (vipFileName.empty()) {
        errorText = string::format("CKPT: %s: received an empty file name.\n", kVipFileOp);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", ckptSubdir.c_str());
    std::string user = userName.str();
    // With -p an existing directory is no error and missing parents are made. It has to come
    // before the copy, which needs the directory to exist.
    ChildResult r = runAs(&user, "/bin/mkdir", {"mkdir", "-p", ckptSubdir.str()});
    if (r.start != 0) {
        errorText = string::format("CKPT: Unable to create ckpt_subdir, %s.\n", ckptSubdir.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return r.start;
    }
    if (r.code != 0) {
        reportOutput("Create ckpt_subdir", r.output);
        errorText = string::format("CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", ckptSubdir.c_str(), r.code);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return r.code;
    }
    return copyAsOwner(vipFileName, ckptSubdir, userName, ".ckpt_vip.dat", "Copy .ckpt_vip.dat", errorText);
}

int SqStep::writeSnapwellJobIdFile(const string& jobIdFileName, const string& ckptSubdir, const string& userName,
                                   string& errorText) {
    if (jobIdFileName.empty()) {
        errorText = string::format("CKPT: %s: received an empty file name.\n", kJobIdFileOp);
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    // No directory is made here. writeVipFile creates it, so it has to run first unless the
    // subdirectory already exists.
    return copyAsOwner(jobIdFileName, ckptSubdir, userName, ".snapwell_job_id.dat", "Copy .snapwell_job_id.dat",
                       errorText);
}

// ---------------------------------------------------------------- the restart

int SqStep::applyVipFile(const std::string& text, const string& path, std::vector<string>& machineAddresses) {
    const char* sid = id().c_str();
    const char* p = path.c_str();
    size_t at = 0;
    std::string line, value, second;
    // The line read goes into the shared variable that has() and the value parsers below look at,
    // so each call replaces the one before.
    auto readLine = [&]() {
        if (nextLine(text, at, line)) return true;
        dprintfx(D_ALWAYS, "%s: %s: Error reading line from file %s.\n", kRestartOp, sid, p);
        return false;
    };
    auto has = [&](const char* key) { return line.find(key) != std::string::npos; };
    if (!readLine()) return -1;
    if (!has("BV_API_VERSION::version=") || !oneValue(line, value)) {
        dprintfx(D_ALWAYS, "%s: %s: Error reading BV_API_VERSION from file %s.\n", kRestartOp, sid, p);
        return -1;
    }
    int version = (int)strtol(value.c_str(), nullptr, 10);
    // The version must be equal, not merely older, because the records are read by position and in
    // the order this version writes them.
    if (version != kApiVersion) {
        dprintfx(D_ALWAYS, "%s: %s: File %s was created with BV_API_VERSION %d.  This Schedd is running %d.\n",
                 kRestartOp, sid, p, version, kApiVersion);
        return -1;
    }
    if (!readLine()) return -1;
    // An address is taken only as dotted IPv4 text: the file is the owner's to edit.
    if (!has("STEP_PEXA::virtual_ip=") || !oneValue(line, value) || !dottedIpv4(value)) {
        dprintfx(D_ALWAYS, "%s: %s: Error reading STEP_PEXA from file %s.\n", kRestartOp, sid, p);
        return -1;
    }
    masterVirtualAddress = string(value.c_str());
    dprintfx(D_CKPT, "RESTART: master address virtual is set to %s\n", masterVirtualAddress.c_str());
    if (!readLine()) return -1;
    if (!has("STEP::step_tovra_count=") || !oneValue(line, value)) {
        dprintfx(D_ALWAYS, "%s: %s: Error reading step tovra count from file %s.\n", kRestartOp, sid, p);
        return -1;
    }
    // strtol turns text that is no number into 0, and then the first machine of the walk already
    // exceeds the count and the file is refused.
    int recorded = (int)strtol(value.c_str(), nullptr, 10);
    int counter = 0;
    NodeMachineUsage* kept = nullptr;
    string keptName;
    Machine* keptMachine = nullptr;
    for (Node* node : each(nodes())) {
        for (Task* task : each(node->tasks())) {
            if (task->type == Task::TASK_MASTER) continue;
            for (TaskInstance* ti : each(task->instances())) {
                if (ti->machineName.empty()) {
                    dprintfx(D_ALWAYS, "Step %s task %d has a NULL machine.\n", sid, ti->taskId);
                    return -1;
                }
                // The walk must begin a run at the same places as assignVirtualAddresses, since
                // the file holds one STEP_TOVRA line per run. A different rule here would read a
                // TASK_INSTANCE line where a STEP_TOVRA line is due, or the reverse.
                if (!kept || !sameMachine(ti, keptName, keptMachine)) {
                    ++counter;
                    if (counter > recorded) {
                        dprintfx(D_ALWAYS, "%s: %s: File %s has tovra count of %d, but this job step has at least %d machines.\n",
                                 kRestartOp, sid, p, recorded, counter);
                        return -1;
                    }
                    NodeMachineUsage* u = usageFor(node, ti);
                    if (!u) {
                        dprintfx(D_ALWAYS, "Step %s has a NULL NodeMachineUsage object for machine %s.\n", sid,
                                 ti->machineName.c_str());
                        return -1;
                    }
                    if (!readLine()) return -1;
                    if (!has("STEP_TOVRA::virtual_ip=") || !twoValues(line, value, second) || !dottedIpv4(value)) {
                        dprintfx(D_ALWAYS, "%s: %s: Error reading STEP_TOVRA from file %s.\n", kRestartOp, sid, p);
                        return -1;
                    }
                    int count = (int)strtol(second.c_str(), nullptr, 10);
                    // The product is formed as at the first start. If the file says 6 and the step
                    // now has 4 instances per run, the tasks are laid out differently and the
                    // saved addresses no longer fit.
                    int own = u->count * task->instanceCount;
                    if (count != own) {
                        dprintfx(D_ALWAYS, "%s: %s: File %s has a task instance count of %d for machine %s, but this job step has %d.\n",
                                 kRestartOp, sid, p, count, ti->machineName.c_str(), own);
                        return -1;
                    }
                    u->virtualAddress = string(value.c_str());
                    // The list given back to the caller holds an address once, even if two runs in
                    // the file name the same one.
                    if (std::find(machineAddresses.begin(), machineAddresses.end(), u->virtualAddress) ==
                        machineAddresses.end())
                        machineAddresses.push_back(u->virtualAddress);
                    kept = u;
                    keptName = ti->machineName;
                    keptMachine = ti->machine();
                }
                ti->virtualAddress = kept->virtualAddress;
                dprintfx(D_CKPT, "RESTART adding virtual ip %s to task %d\n", ti->virtualAddress.c_str(), ti->taskId);
                // One line is read per instance, also for the first of a run, whose STEP_TOVRA
                // line has just been consumed.
                if (!readLine()) return -1;
                if (!has("TASK_INSTANCE::task_id=") || !twoValues(line, value, second)) {
                    dprintfx(D_ALWAYS, "%s: %s: Error reading TASK_INSTANCE from file %s.\n", kRestartOp, sid, p);
                    return -1;
                }
                // The task ids must agree one by one, so a file with the right counts but another
                // order of tasks is refused. The second value of the line is not compared.
                if ((int)strtol(value.c_str(), nullptr, 10) != ti->taskId) {
                    dprintfx(D_ALWAYS, "%s: %s: Error reading file %s. Task ID mismatch encountered.\n", kRestartOp, sid,
                             p);
                    return -1;
                }
            }
        }
    }
    // Lines after the last expected instance are not read and do not fail the restart.
    return 0;
}

int SqStep::addSnapwellVirtualRestartInfo(string& errorText, const string& userName, BvCluster* cluster) {
    cluster = clusterOr(cluster);
    const char* sid = id().c_str();
    std::string path = ckptSubdir().str() + "/.ckpt_vip.dat";
    std::string text;
    // The file is the owner's: it is read as the owner, and never through a link.
    int err = readAsUser(userName.str(), path, kVipFileCap, text);
    if (err != 0) {
        // For a code of 255 the child's last line of output is used as the reason, and for the
        // others the system's text for that errno. It is cut to 127 characters.
        std::string why = err == 255 ? lastLine(text) : errnoText(err);
        if (why.size() > 127) why.resize(127);
        errorText += string::format("%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", kRestartOp, sid,
                                    path.c_str(), err, why.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    std::vector<string> machineAddresses;
    if (snapwellNetwork.empty() && !networkUsages.empty()) snapwellNetwork = networkUsages[0].name;
    // The file is checked in full before a vipserver is contacted, so a file that does not fit the
    // step costs no addresses.
    if (applyVipFile(text, string(path.c_str()), machineAddresses) != 0) return -1;
    std::vector<VipNetwork> nets;
    nets.reserve(5);
    // The master's address goes first, followed by those of the machines that are not in the list
    // yet. The daemon's is not among them, because the file does not record it.
    nets.push_back({snapwellNetwork, {masterVirtualAddress}});
    for (const string& a : machineAddresses)
        if (std::find(nets[0].addresses.begin(), nets[0].addresses.end(), a) == nets[0].addresses.end())
            nets[0].addresses.push_back(a);
    for (VipNetwork& net : nets) {
        VelmoraVipClient* vc = cluster ? cluster->findVipserver(net.name) : nullptr;
        if (!vc) {
            errorText += string::format("CKPT: %s: %s: No vipserver found for network %s.\n", kRestartOp, sid,
                                        net.name.c_str());
            dprintfx(D_ALWAYS, "%s", errorText.c_str());
            return -1;
        }
        net.name = snapwellNetwork = vc->network();
        vc->get_ref(kRestartOp);
        vc->beginUse(kRestartOp);
        // The initial -1 makes an error thrown before the mount end as a failure after the catch.
        int mounted = -1;
        try {
            vipTime("before status");
            vc->status(nullptr, nullptr);
            vipTime("after status");
            string mask;
            vipserverNetmask = vc->getVipserverNetmask(mask);
            vipTime("before use");
            // The saved addresses are claimed again rather than drawn anew. For 3 runs with
            // different addresses, use gets 4, the master's included, and the get below fetches 1
            // more for the daemon.
            vc->use(net.addresses, sid);
            vipTime("after use");
            // From here on the step holds addresses: a failure below gives them back.
            virtual_addresses_released = false;
            dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", kRestartOp, sid,
                     net.name.c_str());
            std::vector<string> fresh;
            vipTime("before get");
            vc->get(1, fresh, sid);
            vipTime("after get");
            dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", kRestartOp, sid, 1,
                     net.name.c_str());
            snapwell_get_and_set_interface_name(vc->address());
            // An empty list becomes an empty address, which the mount refuses, so this case needs
            // no branch of its own.
            mounted = snapwell_set_and_mount_schedd_virtual_interface(fresh.empty() ? string() : fresh[0],
                                                                      vipserverNetmask);
            // An address that could not be mounted is nobody's: it goes back at once.
            if (mounted != 0 && !fresh.empty()) vc->release(fresh);
        } catch (BvError* e) {
            e->explain(D_ALWAYS);
            delete e;
        }
        vc->endUse(kRestartOp);
        vc->rel_ref(kRestartOp);
        // The use and the reference are already ended here. If the saved addresses had been
        // claimed, the released flag is false and releaseVirtualAddresses will still give them
        // back.
        if (mounted != 0) return -1;
        virtual_addresses_released = false;
    }
    return 0;
}

int SqStep::addSnapwellJobIdInfo(string& errorText, const string& userName) {
    std::string path = ckptSubdir().str() + "/.snapwell_job_id.dat";
    std::string text;
    int err = readAsUser(userName.str(), path, kJobIdRead, text);
    if (err != 0) {
        errorText += string::format("Cannot open checkpoint snapwell job id file, %s.\n", path.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    size_t nul = text.find('\0');
    // The null byte that createSnapwellJobIdFile appended ends the id, and anything after it is
    // ignored. A file without one is taken as a whole, so a trailing newline makes the test below
    // fail.
    if (nul != std::string::npos) text.resize(nul);
    // The id goes to the product's programs: only printable text is taken.
    if (!printableJobId(text)) {
        errorText += string::format("Checkpoint snapwell job id file, %s, holds no printable job id.\n", path.c_str());
        dprintfx(D_ALWAYS, "%s", errorText.c_str());
        return -1;
    }
    // The member is set after both checks, so a file that is missing or refused leaves the earlier
    // id in place.
    snapwellJobId = string(text.c_str());
    dprintfx(D_CKPT, "RESTART, set snapwell job id to %s\n", snapwellJobId.c_str());
    return 0;
}
