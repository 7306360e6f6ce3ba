// Mail to job owners.
#include "schedd/SqMail.h"

#include <ctime>

#include "daemon/LocalMailer.h"
#include "daemon/MailQueue.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqTracker.h"

// Decides whether a job's owner hears of a step's change of state, and writes the mail. notifyUser
// is the entry: it runs the step's tracker where there is one and passes final states to sendMail,
// which asks mailWanted, chooses the recipient, lets one of the four body writers fill the mailer
// by mail id, and posts it to MailQueue. The body writers share stepHeader and statusAt. holdKind
// is state shared by all mails: 1 selects the system hold wording for a rejected step, any other
// value the user hold wording.
int SqMail::holdKind = 0;
// When set, it is called for each mail to supply the mailer; when null, sendMail creates a
// LocalMailer.
Mailer* (*SqMail::makeMailer)() = nullptr;

namespace {
// One catalogue line of set 20, formatted and added as text.
void line(Mailer& m, int number, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    string out;
    vdprintf_catalogue(out, 20, number, text, ap);
    va_end(ap);
    // The finished text is passed as an argument and not as the format, so a percent sign in a
    // step's arguments is not read as a conversion.
    m.append_line("%s", out.c_str());
}

// The text from ctime_r already ends in a newline. That is why formats such as "Submitted at: %s"
// have none of their own; those that add one leave a blank line.
string timeText(int t) {
    char buf[64] = "";
    time_t tt = t;
    ctime_r(&tt, buf);
    return buf;
}

const char* program() { return dprintf_command(); }

// A step without task variables is announced as interactive, or not at all when notRunnable is
// set.
void stepHeader(ScheddStep* s, Mailer& m, bool notRunnable) {
    SqStep* st = s->step;
    Task* t = st->masterTask();
    TaskVars* tv = t ? t->taskVars() : nullptr;
    if (tv) {
        if (notRunnable) line(m, 1, "\nBrevane Job step: %s\n", st->id().c_str());
        else line(m, 1, "\nBrevane Job Step: %s\n", st->id().c_str());
        line(m, 10, "\tExecutable: %s\n", tv->executable().c_str());
        line(m, 11, "\tExecutable arguments: %s\n", tv->execArgs.c_str());
    } else if (!notRunnable) {
        line(m, 44, "\nInteractive Brevane Job Step: %s\n", st->id().c_str());
    }
}

// The record's own status for machine i comes first, and the step's status is used when the record
// has none there. Null for an index outside the step's machines.
Status* statusAt(ScheddStep* s, int i) {
    SqStep* st = s->step;
    if (i < 0 || i >= st->machineCount()) return nullptr;
    return i < (int)s->statuses.size() && s->statuses[i] ? s->statuses[i] : st->statusAt(i);
}

// Sums over every dispatch on every machine, so a step that ran several times shows the total of
// its runs. 2 seconds and 500000 microseconds add 2.5.
void rusageSeconds(SqStep* st, double& stepUser, double& stepSys, double& starterUser,
                   double& starterSys) {
    stepUser = stepSys = starterUser = starterSys = 0;
    for (MachineUsage* mu : st->machineUsages())
        for (DispatchUsage* d : mu->dispatches) {
            const rusage64& j = d->jobUsage.usage;
            const rusage64& r = d->starterUsage.usage;
            stepUser += j.ru_utime_sec + j.ru_utime_usec / 1e6;
            stepSys += j.ru_stime_sec + j.ru_stime_usec / 1e6;
            starterUser += r.ru_utime_sec + r.ru_utime_usec / 1e6;
            starterSys += r.ru_stime_sec + r.ru_stime_usec / 1e6;
        }
}
}  // namespace

// Setting 0 wants every mail, 1 only trouble, 4 also any completion, and other values none. With
// 1, a completed step counts as trouble by the low seven bits of its code: 0x0009 gives 9 and
// sends mail, while 0x0100 gives 0 and leaves the decision to the error mark.
bool SqMail::mailWanted(int notification, int id, int state, int code, bool error) {
    switch (notification) {
    case 0: return true;
    case 1:
        if (id == COMPLETE_NONRESTARTABLE || id == JOB_MAX_REJECTS) return true;
        if (state == Step::COMPLETED && (code & 0x7f)) return true;
        if (state == Step::NOT_RUN) return true;
        return error;
    case 4:
        if (id == COMPLETE_NONRESTARTABLE || id == JOB_MAX_REJECTS) return true;
        if (state == Step::COMPLETED || state == Step::NOT_RUN) return true;
        return error;
    default: return false;
    }
}

// One message above level 1 on any machine is enough; machines without a status are passed over.
bool SqMail::errorMark(ScheddStep* s) {
    for (int i = 0; i < s->step->machineCount(); i++) {
        Status* x = statusAt(s, i);
        if (!x) continue;
        for (int lv : x->messageLevels())
            if (lv > 1) return true;
    }
    return false;
}

void SqMail::notifyUser(ScheddStep* s, int id, int state) {
    SqStep* st = s->step;
    Job* job = st->job();
    // Jobs of this kind leave before the tracker is looked at, so they get neither tracker call
    // nor mail.
    if (job && job->kind == 1) return;
    StepVars* v = st->stepVars();
    string t = v ? v->tracker : string();
    bool tracker = !t.trim().empty();
    if (state == Step::RUNNING) {
        if (tracker) SqTracker::invokeTracker(s, Step::RUNNING);
        return;
    }
    if (state != Step::COMPLETED && state != Step::REJECTED && state != Step::REMOVED && state != Step::VACATED &&
        state != Step::NOT_RUN)
        return;
    // Comes before the mail checks, so NO_MAIL silences the mail but not the tracker.
    if (tracker) SqTracker::invokeTracker(s, state);
    if ((s->flags & ScheddStep::NO_MAIL) || st->stepType == Step::STEP_NQS) return;
    sendMail(s, id, state);
}

void SqMail::sendMail(ScheddStep* s, int id, int state) {
    SqStep* st = s->step;
    dprintfx(D_FULLDEBUG, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             st->id().c_str(), id, state, st->completionCode);
    StepVars* v = st->stepVars();
    // A step without variables is treated as wanting no mail.
    int notification = v ? v->notification : StepVars::NOTIFY_NEVER;
    if (!mailWanted(notification, id, state, st->completionCode, errorMark(s))) return;
    Job* job = st->job();
    Mailer* m = makeMailer ? makeMailer() : new LocalMailer;
    string subject = job ? job->name() : string();
    string notify = v ? v->notifyUser : string();
    notify.trim();
    // The notify address is only ever a recipient of the mail program, checked by the mailer.
    if (notify.empty()) m->initialize(job ? job->ownerAtSubmitHost() : string(), job ? job->submitHost : string(), subject);
    else m->initialize(notify, "", subject);
    switch (id) {
    case COMPLETE_NONRESTARTABLE: mailCompleteNonrestartable(s, *m); break;
    case JOB_COMPLETION: mailJobCompletion(s, *m, nullptr, state); break;
    case JOB_NOT_RUNNABLE: mailJobNotRunnable(s, *m); break;
    case JOB_MAX_REJECTS: mailJobMaxRejects(s, *m, state); break;
    default: break;
    }
    // Posted only once the body is complete; the mailer is not touched here afterwards.
    MailQueue::post(m);
}

// Splits seconds into days, hours, minutes and seconds: 93784 is one day and 7384 seconds, printed
// as "1 02:03:04" after the label.
void SqMail::mailFormatTime(Mailer& m, const char* label, int seconds) {
    int days = seconds / 86400, rest = seconds % 86400;
    m.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, rest % 3600 / 60, rest % 60);
}

// A state below zero means that the step's own state decides between "Completed" and "Exited". The
// extra text is printed only for a step without machines, which has no status to carry a message.
void SqMail::mailJobCompletion(ScheddStep* s, Mailer& m, const string* extra, int state) {
    SqStep* st = s->step;
    Job* job = st->job();
    stepHeader(s, m, false);
    for (int i = 0; i < st->machineCount(); i++) {
        Status* x = statusAt(s, i);
        if (!x || x->messages().empty()) continue;
        BvMachine* mach = st->machineAt(i);
        line(m, 29, "\tState for machine: %s\n", mach ? mach->name().c_str() : "");
        for (const string& l : x->messages()) m.append_line("\t%s\n", l.c_str());
    }
    if (st->machineCount() == 0 && extra) m.append_line("\t%s\n", extra->c_str());
    line(m, 30, "This job step was dispatched to run %d time(s).\n", st->dispatchCount);
    line(m, 31, "This job step was rejected by Starter %d time(s).\n", s->rejectCount);
    int submitted = job ? job->submitTime : 0;
    line(m, 13, "Submitted at: %s", timeText(submitted).c_str());
    if (st->startTime) line(m, 14, "Started at: %s", timeText(st->startTime).c_str());
    if (st->state() == Step::REMOVE_PENDING) {
        // Here the step's message text names who canceled it. It is read into the mail first and
        // cleared after.
        string who;
        st->getMessages(who);
        line(m, 47, "The job step was canceled by %s at: %s\n", who.c_str(),
             timeText(st->completionTime).c_str());
        st->clearMessages();
    }
    if (st->completionTime) {
        if ((state >= 0 ? state : st->state()) == Step::COMPLETED) line(m, 15, "Completed at: %s", timeText(st->completionTime).c_str());
        else line(m, 16, "Exited at: %s", timeText(st->completionTime).c_str());
        string label;
        dprintfToBuf(label, D_ALWAYS | D_PROCESS, 20, 17, "Real Time:");
        // Real time runs from submission, not from the start: submitted at 1000, started at 1600
        // and completed at 4600 gives 3600 seconds, one hour.
        mailFormatTime(m, label.c_str(), st->completionTime - submitted);
    }
    double su, ss, ru, rs;
    rusageSeconds(st, su, ss, ru, rs);
    // A row without text prints a blank line between the groups.
    struct { int n; const char* text; double v; } rows[] = {
        {18, "Job Step User Time:", su}, {19, "Job Step System Time:", ss},
        {20, "Total Job Step Time:", su + ss}, {0, nullptr, 0},
        {21, "Starter User Time:", ru}, {22, "Starter System Time:", rs},
        {23, "Total Starter Time:", ru + rs}, {0, nullptr, 0}};
    for (auto& r : rows) {
        if (!r.text) {
            m.append_line("\n");
            continue;
        }
        string label;
        // The default text is the table's label, never outside text: it has no conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
        dprintfToBuf(label, D_ALWAYS | D_PROCESS, 20, r.n, r.text);
#pragma GCC diagnostic pop
        // Each row is cut to whole seconds by itself, so a total can exceed the rows above it: 1.6
        // and 1.6 print as 1 and 1, their total 3.2 as 3.
        mailFormatTime(m, label.c_str(), (int)r.v);
    }
}

void SqMail::mailCompleteNonrestartable(ScheddStep* s, Mailer& m) {
    SqStep* st = s->step;
    static const string text = "Non restartable completion state.";
    if (st->machineCount() == 0) {
        mailJobCompletion(s, m, &text);
        return;
    }
    Status* x = statusAt(s, 0);
    if (!x) {
        x = new Status;
        x->exitStatus = st->completionCode;
        BvMachine* first = st->machineAt(0);
        // The status that addMachine returns replaces the one made here, and it also goes into the
        // record's list, where statusAt looks first.
        x = st->addMachine(first, x);
        if (!s->statuses.empty()) s->statuses[0] = x;
    }
    // Set before mailJobCompletion runs, which prints it among the first machine's messages. The
    // error mark was tested earlier, in sendMail, so mailWanted lets this mail id through by
    // itself for settings 1 and 4.
    x->setMessage(text, Status::MSG_ERROR);
    mailJobCompletion(s, m, nullptr);
}

void SqMail::mailJobMaxRejects(ScheddStep* s, Mailer& m, int state) {
    SqStep* st = s->step;
    stepHeader(s, m, false);
    if (state == Step::REMOVED)
        line(m, 53, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", program(),
             st->id().c_str(), s->rejectCount);
    else if (holdKind == 1)
        line(m, 59, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
             program(), st->id().c_str(), s->rejectCount);
    else
        line(m, 54, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
             program(), st->id().c_str(), s->rejectCount);
    // A negative index means that no rejecting machine is noted, and the reason is then left out.
    Status* x = s->rejectMachineIndex >= 0 ? statusAt(s, s->rejectMachineIndex) : nullptr;
    if (x && !x->messages().empty()) {
        const auto& ls = x->messages();
        line(m, 12, "\nThe reason for the rejection is:\n\t%s", ls[0].c_str());
        for (size_t i = 1; i < ls.size(); i++) m.append_line("\t%s", ls[i].c_str());
        m.append_line("\n");
    }
    if (state == Step::REMOVED) {
        line(m, 24, "The job step was canceled at: %s\n", timeText(st->completionTime).c_str());
        line(m, 26, "Please resubmit the job.\n");
        line(m, 28, "Or contact your System Administrator.\n");
        return;
    }
    // The hold time shown is the moment this mail is written, whereas a cancellation shows the
    // step's completion time.
    string now = timeText((int)time(nullptr));
    if (holdKind == 1) line(m, 43, "\nThe job step was put on system hold at: %s\n", now.c_str());
    else line(m, 25, "\nThe job step was put on user hold at: %s\n", now.c_str());
    line(m, 27, "Use bvhold to release the job.\n");
    line(m, 28, "Or contact your System Administrator.\n");
}

void SqMail::mailJobNotRunnable(ScheddStep* s, Mailer& m) {
    stepHeader(s, m, true);
    m.append_line("\n");
    string why;
    s->step->getMessages(why);
    m.append_line("%s", why.c_str());
}
