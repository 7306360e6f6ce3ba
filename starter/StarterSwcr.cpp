/*
 * Handles checkpoint and halt of Snapwell steps. A checkpoint runs as a separate program whose
 * output and exit status are gathered; when both have arrived, the job manager records the result,
 * carries out a termination that had been put off, and cleans up if no process is left. A halt
 * goes through a library loaded for that one call, with a plain signal to the master task as the
 * fallback, or through a halt program that is started and forgotten. The state shared between the
 * two is ckptProcessRunning and pendingTermination, which keep a halt from cutting into a running
 * checkpoint.
 */
#include "starter/StarterSwcr.h"

#include "starter/StarterCkpt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/CkptOrders.h"
#include "core/BvError.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "core/ProductPath.h"
#include "daemon/SingleThread.h"
#include "model/BvLimit.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "starter/JobMgr.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"

// Null while the library is not loaded; closeSwcrLibrary relies on that.
void* libswcr_handle = nullptr;
// Slot 0 holds swcr_halt and slot 1 swcr_checkpoint, in the order of the names in loadSwcrLibrary.
void* swcr_func[2] = {nullptr, nullptr};

namespace {
// Serves as the file name, as argv[0] and as the name shown in the log.
const char* kCkptProgram = "bv_swcr-checkpoint";
const char* cmdName() {
    const char* c = dprintf_command();
    return c && *c ? c : "Brev_starter";
}
}  // namespace

// ---- the library -------------------------------------------------------------------------------

std::string swcrLibraryPath() { return brev::productPath("/opt/swcr/lib32/libswcr.so").str(); }

std::string swrHaltProgramPath() { return brev::productPath("/opt/keltbv/Brev/resmgr/full/bin/bv_swr-halt").str(); }

// Fails by throwing a BvError that the catcher must delete. If a symbol is missing the library is
// still open at that point, so the catcher also has to call closeSwcrLibrary.
void loadSwcrLibrary() {
    std::string path = swcrLibraryPath();
    ::dlerror();
    libswcr_handle = ::dlopen(path.c_str(), RTLD_LAZY);
    if (!libswcr_handle) {
        // dlerror clears the message as it returns it, so it is fetched once and kept.
        const char* err = ::dlerror();
        throw new BvError(0x80000082LL, BvError::BV_WARNING, nullptr, 1, 19,
                          "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n", cmdName(),
                          path.c_str(), "", 0, err ? err : "");
    }
    const char* names[2] = {"swcr_halt", "swcr_checkpoint"};
    for (int i = 0; i < 2; ++i) {
        ::dlerror();
        swcr_func[i] = ::dlsym(libswcr_handle, names[i]);
        // A symbol's value may itself be null, so the error text decides and not the pointer. The
        // dlerror call before dlsym drops any older message.
        if (const char* err = ::dlerror())
            throw new BvError(0x80000082LL, BvError::BV_WARNING, nullptr, 1, 152,
                              "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was \"%4$s\"\n",
                              cmdName(), names[i], path.c_str(), err);
    }
}

void closeSwcrLibrary() {
    if (!libswcr_handle) return;
    ::dlclose(libswcr_handle);
    libswcr_handle = nullptr;
    // The addresses point into the library and are worthless once it is closed.
    swcr_func[0] = swcr_func[1] = nullptr;
}

// ---- the checkpoint program ----------------------------------------------------------------------

std::vector<std::string> swcrCkptArguments(const std::string& jobId, const std::string& file, bool terminate) {
    // Job "j1" and file "/ck" give {bv_swcr-checkpoint, j1, /ck}, with "-k" as a fourth word when
    // the step is to end after the checkpoint.
    std::vector<std::string> a{kCkptProgram, jobId, file};
    if (terminate) a.push_back("-k");
    return a;
}

void SwcrCheckpointProcess::readPipe() {
    char buf[4096];
    ssize_t n;
    // A read broken off by a signal is repeated; otherwise it would be taken for the end of the
    // output below.
    do n = ::read(processPipe(0), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        output += string(buf, (int)n);
        return;
    }
    pipeEnded = true;
    closePipe(0);
    // The later of the two events, end of output or end of program, passes the exit on, so the
    // collected text is complete when it is used.
    if (exited) StarterProcess::dispatchExit();
}

void SwcrCheckpointProcess::terminated() {
    SingleThread::post([this] {
        exited = true;
        if (pipeEnded) StarterProcess::dispatchExit();
    });
}

bool JobMgr::swcrStep() {
    StepVars* sv = step->stepVars();
    return (sv && (sv->flags & StepVars::SV_SNAPWELL)) || Velmora::SnapwellProcessingNeeded(step);
}

bool JobMgr::swcrParallelStep() { return step->stepType == Step::STEP_PARALLEL && swcrStep(); }

void JobMgr::runSwcrCkptProcess(int type, const string& file) {
    // Types 0 and 1 let the step go on, and 2 and above end it. The cast makes a negative type
    // count as a large one, so it ends the step too.
    bool terminate = (unsigned)type >= 2;
    std::vector<std::string> args = swcrCkptArguments(step->snapwellJobId.str(), file.str(), terminate);
    auto* p = new SwcrCheckpointProcess(this);
    p->setName(string(kCkptProgram));
    // Beside the checkpoint starter program, in the directory of the configured starter.
    std::string dir = Velmora::ckptStarterPath();
    // Keeps the directory with its slash: "/a/bin/x" gives "/a/bin/bv_swcr-checkpoint". Without a
    // slash rfind + 1 wraps to 0 and the bare program name is left.
    p->execPath = string((dir.substr(0, dir.rfind('/') + 1) + kCkptProgram).c_str());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before the
    // start has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    dprintfx(D_CKPT,
             "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, directory(argv2)=%s, "
             "flag(argv3)=%s.\n",
             sid(), argv[0], argv[1], argv[2], terminate ? argv[3] : "NULL");
    // The product's programs also learn where the product lives.
    std::string root = "BREV_PRODUCT_ROOT=" + brev::productRoot().str();
    // If the start fails, the status manager is not told of a checkpoint and no termination is
    // marked as pending.
    if (!startCkptProgram(p, argv.data(), brev::productRoot().empty() ? nullptr : root.c_str())) return;
    // Reset in swcrCkptCompleted, when the checkpoint has ended.
    if (terminate && type == CkptParms::CKPT_AND_FLUSH && job->kind != Job::JOB_API) statusMgr->terminatePending = 1;
    statusMgr->ckptStarted();
}

void JobMgr::abortSwcrCheckpoint() {
    for (StarterProcess* p : processes) {
        // A process whose start failed gets no signal.
        if (p->startupFailed || p->kind != StarterProcess::SWCR_CHECKPOINT) continue;
        dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", sid(), p->name(), (int)p->pid());
        p->kill(SIGINT);
    }
}

void JobMgr::swcrCheckpointExit(StarterProcess* p) {
    removeProcess(p);
    // Remembered to find out below whether one of the following steps has already cleaned up the
    // job.
    int cleanupsBefore = cleanups;
    dprintfx(D_PROCESS, "%s Snapwell checkpoint process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(),
             processCount());
    // Must be 0 before the delayed termination goes on, because haltMasterTask puts an order off
    // for as long as this is set.
    statusMgr->ckptProcessRunning = 0;
    statusMgr->swcrCkptCompleted(p);
    // Comes after swcrCkptCompleted, which still reads the exit status and output from the object.
    delete p;
    // A termination that waited for the checkpoint goes on now.
    if (pendingTermination) {
        int sig = pendingTermination;
        // Cleared before the call, so that an order put off anew during it is not lost.
        pendingTermination = 0;
        if (processCount() > 0) terminateTasks(sig);
    }
    // The job is cleaned up here only if no process is left and the count of cleanups has not
    // moved since the start of this function.
    if (processCount() == 0 && cleanups == cleanupsBefore) cleanupJob();
}

void StatusMgr::swcrCkptCompleted(StarterProcess* sp) {
    // The cast is unchecked: callers must pass the process made by runSwcrCkptProcess.
    auto* p = static_cast<SwcrCheckpointProcess*>(sp);
    int ws = p->exitStatus();
    // Splits the wait status: 0x0100 is a normal exit with code 1, and 0x008b is an end by signal
    // 11 with a core dump.
    int sig = ws & 0x7f, core = (ws & 0x80) ? 1 : 0, code = (ws >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Snapwell checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig,
             core, code);
    int end = ckptNow();
    // Without a recorded start the end time is used, which makes the duration zero.
    int start = step->ckptStartTime > 0 ? step->ckptStartTime : end;
    dprintfx(D_CKPT, "%s Snapwell checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n", sid(),
             ckptTimeText(start).c_str(), ckptTimeText(end).c_str(), code);
    CkptUpdateData* u = newCkptEnd(start, end);
    string text;
    if (sig == 0) {
        // Code 1 together with a soft limit of 1 is reported as the limit's text; any other normal
        // exit carries the program's own output.
        if (code == 1 && softCkptLimit == 1)
            text = ckptLimitText(false);
        else
            text = p->output;
        u->returnCode = code;
    } else {
        // An end by signal has no exit code of its own, so -1 stands for it.
        u->returnCode = -1;
        text = ckptAbnormalEndText(code, sig, true);
    }
    u->message = text;
    terminatePending = 0;
    finishCkptEnd(u);
}

// ---- halting a product step ------------------------------------------------------------------------

void JobMgr::haltMasterTask(StarterProcess* p, int sig) {
    if (statusMgr->ckptProcessRunning) {
        dprintfx(D_PROCESS,
                 "Received terminate order for %s when checkpoint was in progress. Delaying step termination until "
                 "checkpoint completes.\n",
                 sid());
        // Carried out when the checkpoint program ends (swcrCheckpointExit).
        pendingTermination = sig;
        return;
    }
    try {
        loadSwcrLibrary();
        auto halt = reinterpret_cast<SwcrHaltResult* (*)(const char*)>(swcr_func[0]);
        // The answer is logged before the library is closed, since its text may lie in the
        // library's memory. Either text can be null.
        if (SwcrHaltResult* r = halt(step->snapwellJobId.c_str()))
            dprintfx(D_CKPTLIB, "swcr_halt returns \"%s\" (%s)\n", r->status ? r->status : "",
                     r->detail ? r->detail : "");
        closeSwcrLibrary();
    } catch (BvError* e) {
        // Without the library the master task is signalled: the step must end all the same.
        e->explain(D_ALWAYS);
        delete e;
        // Needed when the library opened but lacked a symbol; if it never opened, this does
        // nothing.
        closeSwcrLibrary();
        dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", sid(), sig, (int)p->pid());
        // Goes to the whole process group if the master task leads one, so that its children get
        // the signal too.
        p->signalProcessGroup(sig);
    }
}

int JobMgr::startHaltProcess() {
    // Neither waited for nor counted: the record goes once the program has ended.
    class HaltProcess : public StarterProcess {
    public:
        explicit HaltProcess(JobMgr* m) : StarterProcess(m, HALT) {}
        void terminated() override {
            // Deleted from the dispatcher and not at once, because the process manager may still
            // be working with the record when it reports the end.
            SingleThread::post([this] { delete this; });
        }
    };
    std::string path = swrHaltProgramPath();
    std::string id = step->snapwellJobId.str();
    // Serves the log line alone and stays -1 when no master task is found.
    int serial = -1;
    for (StarterProcess* p : processes)
        if (p->kind == StarterProcess::MASTER_TASK) {
            serial = (int)p->pid();
            break;
        }
    dprintfx(D_ALWAYS, "%s Sending swr-halt command to the serial process (%d).\n", sid(), serial);
    auto* p = new HaltProcess(this);
    p->setName(string("bv_swr-halt"));
    char* argv[] = {path.data(), id.data(), nullptr};
    // No environment and no descriptors are handed over; Linux treats the null environment as an
    // empty one.
    int rc = p->spawnDirect(path.c_str(), argv, nullptr, nullptr);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s Cannot start %s, errno=%d.\n", sid(), path.c_str(), errno);
        // A program that never started will not report an end, so the record is deleted here.
        delete p;
    }
    return rc;
}
