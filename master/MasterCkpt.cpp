/*
 * Carries out checkpoint orders. An order is received and checked on the transaction's own call,
 * its start is reported, and a separate thread then runs the checkpoint program as the job's owner
 * and reports the end with the program's error text. The user-process list is shared between these
 * threads, abort orders and the shutdown, so each access to it goes through its lock. Process
 * records are reference counted: the run and the list hold one reference each. An order whose
 * start was reported must also get an end report, even when no thread or process could be started.
 */
#include "master/MasterCkpt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <libgen.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/DebugFlags.h"
#include "daemon/MachineQueue.h"
#include "master/Master.h"
#include "core/Log.h"
#include "daemon/CkptTransactions.h"
#include "model/Credential.h"
#include "model/Machine.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"

namespace {
// The master's own services: its list, its queues, its configuration.
class MasterOwnCkptServices : public MasterCkptServices {
public:
    MasterUserProcessList& userProcesses() override { return Master::theMaster->userProcesses; }
    void queueToStartd(Machine* m, OutboundTransAction* tx) override {
        BvCluster* c = BvConfig::this_cluster;
        BvMachine* bm = dynamic_cast<BvMachine*>(m);
        // Port 0 stands for no configuration or for a machine that is not a BvMachine; both take
        // the drop path below.
        int port = c && bm ? c->streamPort(brev::DaemonKind::Startd, c->machine(bm->name())) : 0;
        if (!bm || port <= 0) {
            // The update cannot be sent, but this method owns the transaction: taking and dropping
            // a reference disposes of one that nobody else holds.
            tx->get_ref("MasterOwnCkptServices::queueToStartd");
            tx->rel_ref("MasterOwnCkptServices::queueToStartd");
            return;
        }
        queueTransaction(bm, "startd", port, tx, BV_SOCK_STREAM);
    }
    std::string programDirectory() override {
        BvCluster* c = BvConfig::this_cluster;
        std::string starter = c ? c->program(brev::DaemonKind::Starter).str() : std::string();
        // dirname may write into its argument, hence the local copy. "/opt/bv/bin/starter" gives
        // "/opt/bv/bin"; an empty path gives ".".
        return ::dirname(starter.data());
    }
    std::string logDirectory() override {
        BvCluster* c = BvConfig::this_cluster;
        return c ? c->logDir().str() : std::string();
    }
    bool allowRootJobs() override {
        BvCluster* c = BvConfig::this_cluster;
        // Without a configuration the answer is no, so root's orders are refused.
        return c && c->allowRootJobs();
    }
};
MasterOwnCkptServices ownServices;
}  // namespace

MasterCkptServices* MasterCkptOrderInboundTransaction::services = &ownServices;

namespace {

const char* kProgram = "bv_swcr-checkpoint";
const char* kSource = "master/MasterCommands";
// What the program may write on its standard error that goes into the end report.
constexpr size_t kMaxErrorText = 64 * 1024;

const char* prog() {
    const char* c = dprintf_command();
    return c && *c ? c : "Brev_master";
}

std::string errnoText(int err) {
    std::string t = std::strerror(err);
    if (t.size() > 128) t.resize(128);
    return t;
}

// Everything the program writes on the descriptor until it closes it.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // A read broken off by a signal is repeated; end of file and any other error both end the
        // loop and return what was gathered.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Text past the cap is read and thrown away, because a writer facing a full pipe would
        // block and never exit. With 65000 bytes held and 4096 read, 536 more are kept.
        if (out.size() < kMaxErrorText) out.append(buf, std::min((size_t)n, kMaxErrorText - out.size()));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- user processes

MasterUserProcess::MasterUserProcess(Credential* c, const string& program, const string& step)
    : credential(c), programName(program), stepId(step) {
    // A null credential is accepted here; the child then reports CRED_NO_USER in initialize and
    // exits before the exec.
    if (credential) credential->get_ref("MasterUserProcess::MasterUserProcess(Credential*, const String&, const String&)");
}

MasterUserProcess::~MasterUserProcess() {
    if (credential) credential->rel_ref("virtual MasterUserProcess::~MasterUserProcess()");
    credential = nullptr;
}

void MasterUserProcess::initialize() {
    ::setpgid(0, 0);
    // Writes the process id into the room prepareEnvironment left. envp_ points at the same
    // characters, so the program sees the finished name.
    if (pidAt_) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first: 4711 is stored as 1, 1, 7, 4 and copied back in reverse.
        // The n == 0 test makes sure at least one digit is written.
        for (unsigned long v = (unsigned long)::getpid(); n == 0 || v; v /= 10) digits[n++] = char('0' + v % 10);
        char* at = env_.back().data() + pidAt_;
        while (n) *at++ = digits[--n];
        *at = '\0';
    }
    // The child writes its messages itself: no log of the master's here.
    auto fail = [this](int rc) {
        string text;
        Credential::errorMsg(rc, programName.c_str(), text);
        std::string line = std::string(text.c_str()) + "\n";
        ssize_t w = ::write(2, line.data(), line.size());
        (void)w;
        ::_exit(1);
    };
    // fail does not return, so the steps below run with a credential present.
    if (!credential) fail(Credential::CRED_NO_USER);
    // Groups are set before the identity: a process that has given up root may no longer change
    // its group list.
    if (int rc = credential->setGroups()) fail(rc);
    if (int rc = credential->setProcessCredentials(0)) fail(rc);
}

char* const* MasterUserProcess::prepareEnvironment() {
    env_.clear();
    envp_.clear();
    pidAt_ = 0;
    // Null leaves the environment as it is: for a process of another type, with tracing off, or
    // when BV_SWCR_LOG is already set, whose value then stands.
    if (type() != 1 || swcrLogPrefix.empty() || ::getenv("BV_SWCR_LOG")) return nullptr;
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    std::string entry = "BV_SWCR_LOG=" + swcrLogPrefix;
    // The offset at which the process id will start. A prefix "/var/log/ckptlog." makes an entry
    // of 29 characters, so the child writes from index 29.
    pidAt_ = entry.size();
    // 24 zero bytes hold the up to 20 digits of a 64-bit number and the closing zero. The entry
    // must stay last, since initialize finds it with back().
    env_.push_back(entry + std::string(24, '\0'));
    // Pointers are collected once env_ is complete, because a growing vector moves its strings.
    // env_ must not change while envp_ is in use.
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    return envp_.data();
}

void MasterUserProcess::exec_failure() {
    // Saved first, since the calls below may change errno.
    int err = errno;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: Unable to exec. errno=%d [%s].\n", programName.c_str(), err,
                          std::strerror(err));
    // snprintf returns the length the whole text would have had, so a cut line is limited to the
    // 511 characters really in the buffer.
    if (n > 0) {
        ssize_t w = ::write(2, line, std::min((size_t)n, sizeof line - 1));
        (void)w;
    }
}

// The count starts at 0: whoever creates a record must take a reference before handing it on.
int MasterUserProcess::get_ref(const char*) {
    refLock_.p();
    int n = ++refCount_;
    refLock_.v();
    return n;
}

int MasterUserProcess::rel_ref(const char* label) {
    refLock_.p();
    // The new count is copied under the lock and judged after its release: the lock is a member
    // and must be free before the record is deleted.
    int n = --refCount_;
    refLock_.v();
    // A count below zero means one release too many; the process stops here rather than go on with
    // a record that may already be destroyed.
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: reference count of %s for step %s below zero (%s).\n", prog(), programName.c_str(),
                 stepId.c_str(), label ? label : "");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

int MasterUserProcessList::startAndAdd(MasterUserProcess* p, const std::function<int()>& start) {
    lock.p();
    int rc = start();
    // A failed start leaves the list and the count untouched, so the caller has just its own
    // reference to drop.
    if (rc == 0) {
        p->get_ref("MasterUserProcessList::startAndAdd");
        list_.insert_last(p);
    }
    lock.v();
    return rc;
}

bool MasterUserProcessList::remove(MasterUserProcess* p) {
    lock.p();
    bool flag = false;
    // The flag is read under the lock while the record is surely alive; other types have none and
    // answer false.
    if (auto* s = dynamic_cast<MasterUserSwcrCheckpointProcess*>(p)) flag = s->abortFlag;
    UiLink<MasterUserProcess>* c = nullptr;
    bool had = list_.delete_elem(p, c) != nullptr;
    lock.v();
    // The reference goes only if the record was on the list. The caller needs one of its own to
    // use `p` afterwards.
    if (had) p->rel_ref("MasterUserProcessList::startAndAdd");
    return flag;
}

bool MasterUserProcessList::abortCheckpoint(const string& stepId, bool limitAbort) {
    bool found = false;
    lock.pr();
    UiLink<MasterUserProcess>* c = nullptr;
    while (MasterUserProcess* p = list_.next(c)) {
        // The type test also makes the cast to the checkpoint class below valid.
        if (p->type() != 1 || p->stepId != stepId) continue;
        dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", stepId.c_str(),
                 (int)p->pid());
        // Raised before the signal goes out, so the run finds it when it calls remove after the
        // program's end. An abort without a limit leaves a flag already set as it is.
        if (limitAbort) static_cast<MasterUserSwcrCheckpointProcess*>(p)->abortFlag = true;
        // The master runs as root; the signal goes with root's effective identity.
        uid_t euid = ::geteuid();
        // Zero in euid means there is nothing to switch back: the master already was root, or the
        // switch failed. The signal is sent in either case.
        if (euid != 0 && ::seteuid(0) != 0) euid = 0;
        p->kill(SIGINT);
        if (euid != 0 && ::seteuid(euid) != 0)
            dprintfx(D_ALWAYS, "%s: cannot return to effective user %d.\n", prog(), (int)euid);
        found = true;
        break;
    }
    lock.v();
    return found;
}

// Sends the signal without waiting and removes nothing: each run takes its own record off once its
// program has ended.
void MasterUserProcessList::terminateAll() {
    lock.pr();
    UiLink<MasterUserProcess>* c = nullptr;
    while (MasterUserProcess* p = list_.next(c)) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", prog(), (long long)p->pid());
        p->kill(SIGTERM);
    }
    lock.v();
}

int MasterUserProcessList::count() {
    lock.pr();
    int n = list_.count();
    lock.v();
    return n;
}

// ---------------------------------------------------------------- the order

CkptUpdateData* newMasterCkptUpdate(int event, const string& stepId, int startTime) {
    CkptUpdateData* u = new CkptUpdateData();
    // The update is returned with one reference, which the caller must drop.
    u->get_ref("newMasterCkptUpdate");
    u->event = event;
    u->stepId = stepId;
    u->startTime = startTime;
    return u;
}

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(BvStream& s, Machine* m)
    : InboundTransAction(s, m) {
    parms.stepLimit.setLabels();
    parms.limit.setLabels();
}

std::string MasterCkptOrderInboundTransaction::ckptTarget(const std::string& dir) {
    // The new checkpoint goes to the directory that does not hold the newest one. For "/work/ck"
    // tag 0 gives "/work/ck/ckpt_1", any other tag "/work/ck/ckpt_0".
    return dir + (getSnapwellCkptTag(dir) == 0 ? "/ckpt_1" : "/ckpt_0");
}

std::vector<std::string> MasterCkptOrderInboundTransaction::ckptCommand(const SnapwellCkptParms& p) {
    // Job 42 with "/work/ck" and tag 0 gives: bv_swcr-checkpoint 42 /work/ck/ckpt_1. Types other
    // than 0 and 1 add -k at the end.
    std::vector<std::string> argv{kProgram, p.jobId.c_str(), ckptTarget(p.ckptFile.c_str())};
    if (p.ckptType != 0 && p.ckptType != 1) argv.push_back("-k");
    return argv;
}

void MasterCkptOrderInboundTransaction::queueUpdate(CkptUpdateData* u) {
    auto* tx = new CkptUpdateOutboundTransaction(u, BV_MASTER, BV_STARTD);
    services->queueToStartd(requestingMachine, tx);
}

void MasterCkptOrderInboundTransaction::refuse(const char* reason, int line, CkptUpdateData* u) {
    // After a failed receive the step id may be half filled, so it counts as unknown. The
    // std::string makes this a comparison of text, not of pointers.
    bool stepKnown = !parms.stepId().empty() && reason != std::string("Unable to receive CkptParms object.");
    string text;
    dprintfToBuf(text, D_ALWAYS, 6, 30,
                 "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
                 "Line: %5$d).\n",
                 prog(), stepKnown ? parms.stepId().c_str() : "<unknown>", reason, kSource, line);
    // A refused abort is traced and sends no update.
    if (parms.ckptType == CkptParms::CKPT_ABORT) {
        dprintfx(D_CKPT, "%s", text.c_str());
        return;
    }
    // Of do_command's reasons, the missing job id and the two about the owner can get here; the
    // others lack the step or the machine and are logged below.
    if (stepKnown && requestingMachine) {
        u->event = CkptUpdateData::EVENT_START_FAILED;
        u->stepId = parms.stepId();
        u->message += text;
        dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 CkptUpdateData::eventName(u->event), requestingMachine->name().c_str(), u->message.c_str());
        queueUpdate(u);
    } else {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", text.c_str());
    }
}

void MasterCkptOrderInboundTransaction::do_command() {
    // Created with one reference, which every return below must drop.
    CkptUpdateData* u = newMasterCkptUpdate(CkptUpdateData::EVENT_STARTED, string(""), 0);
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    status = 1;
    if (receiveCkptData(stream, &parms) != 0) {
        status = 0;
        refuse("Unable to receive CkptParms object.", __LINE__, u);
        u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return;
    }
    const char* peerName = peer ? peer->name().c_str() : "an unknown machine";
    // Only the execution daemon of the machine the order names may order a program run here,
    // and only with the cluster's seal on it.
    if (!peerIsMachine(peer, parms.requestingHost())) {
        // This refusal and the next are just logged; no update goes to the machine the order
        // names.
        dprintfx(D_ALWAYS, "CKPT: CkptOrder for step %s from %s refused: it names %s as requesting machine.\n",
                 parms.stepId().c_str(), peerName, parms.requestingHost().c_str());
        u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return;
    }
    if (checkCkptSeal(&parms) < 0) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder for step %s from %s refused: its seal does not match.\n",
                 parms.stepId().c_str(), peerName);
        u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return;
    }
    requestingMachine = Machine::get_machine(parms.requestingHost());
    const char* reason = nullptr;
    int line = 0;
    // The first failing test decides the reason. Abort orders need step, machine and job id too,
    // but skip the owner lookup because they run no program.
    if (parms.stepId().empty()) {
        reason = "Unable to receive job step id.";
        line = __LINE__;
    } else if (!requestingMachine) {
        reason = "Unable to receive requesting machine.";
        line = __LINE__;
    } else if (parms.jobId.empty()) {
        reason = "Unable to receive Snapwell jobid.";
        line = __LINE__;
    } else if (parms.ckptType != CkptParms::CKPT_ABORT) {
        // The owner as this machine knows the name; root only where root's jobs may run.
        Credential* c = Credential::fromName(parms.owner);
        if (!c) {
            reason = "The job owner is not a user of this machine.";
            line = __LINE__;
        } else {
            parms.setCredential(c);
            if (c->isPrivileged() && !services->allowRootJobs()) {
                reason = "The job owner is root and ALLOW_ROOT_JOBS is not set.";
                line = __LINE__;
            }
        }
    }
    if (reason) {
        refuse(reason, line, u);
        u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return;
    }
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms.stepId().c_str(),
             requestingMachine->name().c_str());
    if (parms.ckptType == CkptParms::CKPT_ABORT) {
        // The abort sends no update of its own: the thread of the interrupted run reports the end.
        // If no program runs for the step, nothing happens.
        services->userProcesses().abortCheckpoint(parms.stepId(), parms.flag != 0);
        u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        return;
    }
    startTime = ::time(nullptr);
    u->event = CkptUpdateData::EVENT_STARTED;
    u->stepId = parms.stepId();
    u->startTime = (int)startTime;
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(u->event), requestingMachine->name().c_str());
    // Queued before the thread is started, so the start report is queued ahead of the end report.
    queueUpdate(u);
    // Taken before the start: the new thread could otherwise finish and drop the reference before
    // it was counted.
    int refs = get_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__, (void*)this,
             refs);
    int rc = Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread, this, 0,
                           "MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 __PRETTY_FUNCTION__, Thread::activeThreadCount(), rc == -99 ? "thread limit reached" :
                 std::strerror(-rc));
        // The start has been reported: the end must follow, or the daemon waits for it.
        CkptUpdateData* end = newMasterCkptUpdate(CkptUpdateData::EVENT_COMPLETED, parms.stepId(), (int)startTime);
        end->endTime = (int)::time(nullptr);
        end->returnCode = -1;
        // The start result is a negative errno, except -99 for the thread limit, which is reported
        // as EAGAIN. A result of -12 is shown as errno 12.
        dprintfToBuf(end->message, D_ALWAYS, 19, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     prog(), kProgram, (long)(rc == -99 ? EAGAIN : -rc), errnoText(rc == -99 ? EAGAIN : -rc).c_str());
        queueUpdate(end);
        end->rel_ref("MasterCkptOrderInboundTransaction::do_command");
        // No thread exists to drop this reference, so it is dropped here.
        rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    }
    u->rel_ref("MasterCkptOrderInboundTransaction::do_command");
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* self) {
    auto* t = static_cast<MasterCkptOrderInboundTransaction*>(self);
    t->runCkptProcess();
    // Worked out for the trace before the release, as the handler may be gone afterwards.
    int refs = t->display_ref() - 1;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__, self, refs);
    t->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
    std::vector<std::string> args = ckptCommand(parms);
    std::string path = services->programDirectory() + "/" + kProgram;
    std::string line = path;
    for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.c_str());

    CkptUpdateData* u = newMasterCkptUpdate(CkptUpdateData::EVENT_COMPLETED, parms.stepId(), (int)startTime);
    auto* p = new MasterUserSwcrCheckpointProcess(parms.credential, string(kProgram), parms.stepId());
    // The run's own reference keeps the record usable after remove has dropped the list's.
    p->get_ref("MasterCkptOrderInboundTransaction::runCkptProcess");
    // Must be set before prepareEnvironment, which adds no trace entry when the prefix is empty.
    if (dprintf_flag_is_set(D_CKPT)) p->swcrLogPrefix = services->logDirectory() + "/ckptlog.";

    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until the start is done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Event exited;
    int fds[3] = {-1, -1, -1};
    char* const* envp = p->prepareEnvironment();
    int rc = services->userProcesses().startAndAdd(p, [&] { return p->openfd(&exited, fds, path.c_str(), argv.data(), envp); });
    string text;
    if (rc == 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        // Standard error is read to its end before the wait; a program stuck on a full pipe would
        // never exit.
        std::string err = fds[2] >= 0 ? drain(fds[2]) : std::string();
        if (fds[1] >= 0) ::close(fds[1]);
        if (fds[2] >= 0) ::close(fds[2]);
        // `exited` lives on this stack and was handed to the process, so the method must not
        // return before the end is signalled.
        exited.wait();
        int ws = p->exitStatus();
        bool limitAbort = services->userProcesses().remove(p);
        u->endTime = (int)::time(nullptr);
        // Splits the wait status: 0x0100 is exit code 1 without a signal, 0x0002 is signal 2, and
        // 0x008b is signal 11 with the core bit set.
        int code = (ws >> 8) & 0xff, sig = ws & 0x7f;
        dprintfx(D_CKPT, "CKPT: bv_swcr-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", code, sig,
                 (ws & 0x80) ? 1 : 0);
        if (sig == 0) {
            // An exit with 1 after a limit's abort gets the limit text in place of the program's
            // output, while the return code stays 1. A program killed by the signal takes the
            // branch below and reports -1.
            if (code == 1 && limitAbort) {
                BvLimit lim = parms.stepLimit;
                if (lim.label.empty()) lim.setLabels();
                dprintfToBuf(text, D_ALWAYS, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                             prog(), lim.label.c_str(), lim.soft, lim.hard);
            } else {
                text = string(err.c_str());
            }
            u->returnCode = code;
        } else {
            dprintfToBuf(text, D_ALWAYS, 6, 16,
                         "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                         "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                         prog(), code, sig);
            u->returnCode = -1;
        }
    } else {
        u->endTime = (int)::time(nullptr);
        u->returnCode = rc;
        // A negative result carries the errno itself, so -11 is shown as 11; otherwise errno is
        // read at once, before other calls can change it.
        int err = rc < 0 ? -rc : errno;
        dprintfToBuf(text, D_ALWAYS, 19, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     prog(), kProgram, (long)err, errnoText(err).c_str());
    }
    u->message += text;
    // Normally the last reference: a started program has left the list by now, and a failed start
    // never entered it.
    p->rel_ref("MasterCkptOrderInboundTransaction::runCkptProcess");
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(u->event), requestingMachine->name().c_str());
    queueUpdate(u);
    u->rel_ref("MasterCkptOrderInboundTransaction::runCkptProcess");
}
