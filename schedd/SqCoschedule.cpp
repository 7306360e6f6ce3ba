// Coscheduled steps: the steps of a job marked coscheduled run together, so that one of them
// rejected, vacated or removed by its machines ends its siblings too, each in a thread of its
// own (the caller holds only the step's own lock).
#include "core/Log.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"

void SqDaemon::terminateCoscheduleSteps(ScheddStep* s, int code) {
    SqStep* st = s->step;
    Job* job = st ? st->job() : nullptr;
    if (!job) return;
    job->get_ref("terminateCoscheduleSteps");
    std::vector<string> siblings;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        Step* other = dynamic_cast<Step*>(js);
        if (other && other != st) siblings.push_back(other->id());
    }
    for (const string& id : siblings) {
        ScheddStep* sib = findStep(id, "terminateCoscheduleStepThread");
        if (!sib) continue;
        int rc = Thread::startFn(
            [this, sib, code] {
                static const char* label = "terminateCoscheduleStepThread";
                sib->Lock(label);
                int state = sib->step ? sib->step->state() : -1;
                bool active = state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
                              state == Step::PREEMPTED || state == Step::PREEMPT_PENDING ||
                              state == Step::RESUME_PENDING;
                bool waiting = state == Step::IDLE || state == Step::REJECT_PENDING || state == Step::VACATE_PENDING ||
                               state == Step::HOLD || state == Step::NOT_QUEUED;
                if (code == Status::STATE_REMOVED && (active || waiting)) {
                    dprintfx(D_ALWAYS,
                             "%s: Step %s is being removed because a coschedule step was removed by a Brev_startd "
                             "or Brev_starter process\n",
                             dprintf_command(), sib->stepId.c_str());
                    removeStep(sib, nullptr);
                } else if (code == Status::STATE_BACK_TO_IDLE && active) {
                    dprintfx(D_ALWAYS,
                             "%s: Step %s is being vacated because a coschedule step was rejected or vacated by a "
                             "Brev_startd or Brev_starter process\n",
                             dprintf_command(), sib->stepId.c_str());
                    vacateStep(sib, nullptr);
                }
                sib->UnLock(label);
                sib->rel_stepRef(label);
            },
            "terminateCoscheduleStepThread");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", dprintf_command(),
                     id.c_str(), rc);
            sib->rel_stepRef("terminateCoscheduleStepThread");
        }
    }
    job->rel_ref("terminateCoscheduleSteps");
}
