// The tracker program and the Globus log line.
#include "schedd/SqTracker.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/Log.h"
#include "core/UserCache.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "wire/FileDesc.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace {
// Handed from invokeTracker to trackerThread on the heap. Once the thread has started, the thread
// owns the record and the step reference that goes with it.
struct TrackerRecord {
    ScheddStep* step;
    int state;
};

// Both ids stay -1 for an empty name, a failed lookup or an unknown user, and takeIdentity then
// refuses them.
void lookupIds(const string& user, int& uid, int& gid) {
    uid = gid = -1;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (user.empty() || getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return;
    uid = (int)pw.pw_uid;
    gid = (int)pw.pw_gid;
}

// In a child: the user's groups, group and user for good. 0, or the errno of the failure.
int takeIdentity(const char* user, int uid, int gid) {
    // Changing groups and ids needs effective root, so it is taken back first if the daemon runs
    // under another effective id.
    if (geteuid() != 0 && seteuid(0) != 0) return errno;
    if (!brev::isId(uid) || !brev::isId(gid)) return ENOENT;
    // Groups come before the user: after setuid to an ordinary user the process may no longer
    // change them.
    if (initgroups(user, (gid_t)gid) != 0) return errno;
    if (setgid((gid_t)gid) != 0) return errno;
    if (setuid((uid_t)uid) != 0) return errno;
    // Proves that the change is final: if root can still be regained, the child must not go on. An
    // owner who is root is exempt, as the test would always succeed.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return EPERM;
    return 0;
}

// A step without a job yields an empty name, which ends as ids of -1, so nothing is run for it.
string ownerOf(ScheddStep* s) {
    Job* j = s->step->job();
    return j ? j->owner : string();
}

// Writes one line to a file of the user's choosing, as the user, never through a link.
class GlobusLogProcess : public Process {
public:
    GlobusLogProcess(const string& user, const string& path, const string& text)
        : _user(user), _path(path), _text(text) {
        // Looked up while the object is built, before the child exists; initialize then uses the
        // stored ids.
        lookupIds(user, _uid, _gid);
    }
    void initialize() override {
        if (takeIdentity(_user.c_str(), _uid, _gid) != 0) _exit(2);
    }
    void execIt() override {
        int fd = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
        if (fd < 0) _exit(1);
        // A short write counts as a failure too. The exit codes are 2 for the identity, 1 for the
        // file and 0 for a whole line written.
        ssize_t n = ::write(fd, _text.c_str(), _text.length());
        ::close(fd);
        _exit(n == (ssize_t)_text.length() ? 0 : 1);
    }

private:
    string _user, _path, _text;
    int _uid = -1, _gid = -1;
};
}  // namespace

// ---------------------------------------------------------------- TrackerProcess

TrackerProcess::TrackerProcess(const string& user) : _user(user) { lookupIds(user, _uid, _gid); }

void TrackerProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        fprintf(stderr, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        fflush(stderr);
        _exit(-1);
    }
    int err = takeIdentity(_user.c_str(), _uid, _gid);
    if (err) {
        fprintf(stderr, "Error: cannot set user to %s. errno = %d\n", _user.c_str(), err);
        fflush(stderr);
        _exit(-1);
    }
}

void TrackerProcess::exec_failure() {
    // Saved first, because the calls below may change errno.
    int e = errno;
    char buf[128];
    const char* text = strerror_r(e, buf, sizeof buf);
    fprintf(stderr, "Error: exec of monitor process failed. errno = %d (%s)\n", e, text);
    fflush(stderr);
}

// ---------------------------------------------------------------- SqTracker

std::vector<string> SqTracker::trackerArgs(ScheddStep* s, int state) {
    SqStep* st = s->step;
    StepVars* v = st->stepVars();
    string t = v ? v->tracker : string();
    t.trim();
    // The tracker keyword holds the program, then its argument text.
    string program = t, argument;
    // Only the first blank splits: "/bin/track -v fast" gives the program "/bin/track" and the
    // single argument "-v fast", which is not divided further.
    int blank = t.find(' ');
    if (blank >= 0) {
        program = t.substr(0, blank);
        argument = t.substr(blank + 1);
        argument.trim();
    }
    // An empty argument keeps its place, so the state name is always argument 3 and the completion
    // code argument 4.
    return {program, st->id(), argument, string(Step::stateName(state)),
            string::format("%d", st->completionCode)};
}

void SqTracker::invokeTracker(ScheddStep* s, int state) {
    auto* rec = new TrackerRecord{s, state};
    // Taken before the thread starts, so that the step cannot go away while the thread still uses
    // it.
    s->get_stepRef(__PRETTY_FUNCTION__);
    int rc = Thread::start(Thread::default_attrs, trackerThread, rec, 0, "SqDaemon::trackerThread");
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "Thread::start", Thread::activeThreadCount(), strerror(-rc));
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", s->stepId.c_str(), rc);
        // No thread took over, so the reference and the record are given back here.
        s->rel_stepRef(__PRETTY_FUNCTION__);
        delete rec;
    }
}

void SqTracker::trackerThread(void* p) {
    auto* rec = static_cast<TrackerRecord*>(p);
    trackerProcess(rec->step, rec->state);
    rec->step->rel_stepRef("void SqDaemon::invokeTracker(ScheddStep*, Step::state_code)");
    delete rec;
}

void SqTracker::trackerProcess(ScheddStep* s, int state) {
    auto* proc = new TrackerProcess(ownerOf(s));
    Event exited;
    std::vector<string> args = trackerArgs(s, state);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the child has
    // been started.
    for (string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    if (args[0].empty()) {
        dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n",
                 __PRETTY_FUNCTION__, args[0].c_str());
    } else if (proc->open(&exited, fds, args[0].c_str(), argv.data()) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n",
                 __PRETTY_FUNCTION__, args[0].c_str());
    } else {
        dprintfx(D_FULLDEBUG,
                 "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
                 args[0].c_str(), args[1].c_str(), args[3].c_str(), args[4].c_str());
        delete fds[0];
        delete fds[1];
        fds[0] = fds[1] = nullptr;
        bool first = true;
        char buf[133];
        for (;;) {
            // At most 132 bytes leave room for the terminator. Output is logged by read, not by
            // line: 300 bytes take at least three entries.
            ssize_t n = fds[2]->read(buf, 132);
            if (n <= 0) break;
            buf[n] = '\0';
            if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
            first = false;
            dprintfx(D_ALWAYS, "\t%s\n", buf);
        }
        delete fds[2];
        fds[2] = nullptr;
        // Waited for only after the output has ended; a child blocked on a full pipe would
        // otherwise never exit. The event and proc must outlive the child.
        exited.wait();
    }
    for (FileDesc* f : fds) delete f;
    delete proc;
}

// States not listed, such as REMOVED and NOT_RUN, fall to 4. A step waiting to resume still counts
// with the preempted ones.
int SqTracker::globusStateClass(int state) {
    switch (state) {
    case Step::IDLE:
    case Step::PENDING:
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::REJECTED:
    case Step::VACATED:
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED: return 1;
    case Step::STARTING:
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::PREEMPT_PENDING: return 2;
    case Step::COMPLETED: return 8;
    case Step::PREEMPTED:
    case Step::RESUME_PENDING: return 16;
    default: return 4;
    }
}

void SqTracker::writeGlobusLogFile(ScheddStep* s, int state) {
    StepVars* v = s && s->step ? s->step->stepVars() : nullptr;
    // The request must be the very first environment entry, spelled exactly so, and the path is
    // taken from the second.
    if (!v || v->environment.size() < 2 || v->environment[0] != "GLOBUS_NOTIFY_USER=YES") return;
    const string& second = v->environment[1];
    int eq = second.find('=');
    if (eq < 0) return;
    // Everything after the first equals sign is the path, so later ones remain part of it.
    string path = second.substr(eq + 1);
    // The last field is the second-lowest byte of the completion code: 768 gives 3, while 9 gives
    // 0.
    string text = string::format("001;%d;%s;%d;%d\n", (int)time(nullptr), s->stepId.c_str(),
                                 globusStateClass(state), (s->step->completionCode >> 8) & 0xff);
    // The path comes from the user's job: it is opened as the owner, never through a link.
    GlobusLogProcess p(ownerOf(s), path, text);
    Event done;
    char* argv[] = {const_cast<char*>("globuslog"), nullptr};
    // execIt exits on each of its paths, so the program named here only fills the parameter.
    int rc = p.spawnfd(&done, nullptr, "/bin/true", argv);
    // The caller, such as enqueueStep, is held until the child ends. A failed spawn becomes -1 and
    // shares the log message below.
    int status = rc == 0 ? done.wait() : -1;
    if (status != 0) dprintfx(D_ALWAYS, "Cannot open globus Brevane log file for %s.\n", s->stepId.c_str());
}
