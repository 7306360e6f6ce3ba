// The heartbeat of API-driven jobs.
#include "schedd/SqApiHeartbeat.h"

#include <cstdint>
#include <cstring>

#include "core/Log.h"
#include "core/NlsTime.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqApi.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"
#include "thread/Timer.h"

namespace {
// Probes a job's API process from a timer and has the job completed when the process stays silent.
// Each tick of IntervalAction calls connectToAPI, then counts itself and lengthens the interval at
// the counts in the table. After three failed attempts connectToAPI starts a thread that takes the
// global control and completes the job through the daemon's services. That thread works on its own
// copies of the job's id and submission time, not on the timer.
struct Backoff {
    int count, interval;
    const char* text;
};
// From these tick counts on the API process is probed less often.
constexpr Backoff kBackoff[] = {
    {15, 120000, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n"},
    {30, 300000, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n"},
    {42, 600000, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n"},
};
}  // namespace

// Copies what the ticks need from the job. The early returns leave the job id empty, which makes
// the ticks idle; a missing machine leaves the id set, and the ticks then return without probing.
HeartbeatTimer::HeartbeatTimer(ScheddJob* sj) {
    if (!sj) {
        dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    _services = sj->services;
    Job* job = sj->job;
    if (!job) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    string host = SqApi::apiHost(job);
    _apiMachine = host.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(host.c_str()));
    _jobId = job->id();
    _apiPort = job->apiPort;
    _submitTime = job->submitTime;
    if (!_apiMachine)
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 host.c_str(), _jobId.c_str());
}

HeartbeatTimer::~HeartbeatTimer() {
    // The interval goes to zero before the wait, so that a tick starting now returns at once. The
    // wait must be here, while the members that a running tick uses still exist.
    update_interval(0);
    wait_till_inactive();
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) return;
    if (_jobId.empty()) {
        update_interval(kIdleInterval);
        return;
    }
    if (!_apiMachine) return;
    connectToAPI();
    // The count starts at 1, so the 14th probing tick makes it 15 and sets two minutes; the 29th
    // sets five and the 41st ten. A tick counts whether or not the process answered.
    ++_count;
    for (const Backoff& b : kBackoff)
        if (_count == b.count) {
            update_interval(b.interval);
            dprintfx(D_FULLDEBUG, "%s", b.text);
        }
}

int HeartbeatTimer::attempt() { return attemptConnection(_apiMachine, "API", _apiPort, BV_SOCK_STREAM); }

void HeartbeatTimer::pause(int ms) { Timer::delay(ms); }

// With no answer the sequence is attempt, 1 s, attempt, 2 s, attempt; the loop ends before a third
// wait.
int HeartbeatTimer::connectToAPI() {
    int delay = 1000;
    for (int failures = 0;;) {
        if (attempt()) return 1;
        if (failures == 2) break;
        dprintfx(D_ALWAYS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(), delay / 1000);
        pause(delay);
        failures++;
        delay *= 2;
    }
    char when[64];
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             _jobId.c_str(), NLS_Time_r(when, sizeof when, _submitTime));
    // A heap copy, since the detached thread may still need the id when this timer is gone.
    auto* id = new string(_jobId);
    ScheddServices* sv = _services;
    void* submitted = reinterpret_cast<void*>(static_cast<intptr_t>(_submitTime));
    int rc = Thread::startFn([sv, id, submitted] { HeartbeatTimer::forceCompleteThread(sv, id, submitted); },
                             "forceCompleteThread");
    if (rc < 0) {
        // A negative result is an error number with its sign turned, except -99, which gets only
        // the general line below.
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "static void HeartbeatTimer::forceCompleteThread(void*, void*)", Thread::activeThreadCount(),
                     strerror(-rc));
        dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", _jobId.c_str(),
                 rc);
        // No thread was started to delete the copy, so it is deleted here; otherwise it belongs to
        // the thread.
        delete id;
    } else {
        dprintfx(D_FULLDEBUG, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
                 _jobId.c_str());
    }
    return 0;
}

void HeartbeatTimer::forceCompleteThread(ScheddServices* services, void* jobId, void* submitTime) {
    auto* id = static_cast<string*>(jobId);
    // The job's handlers run under the global thread control: so does its completion.
    Thread::gainControl();
    if (services) services->completeJob(*id, (time_t)reinterpret_cast<intptr_t>(submitTime));
    Thread::loseControl();
    // Deleted last because completeJob is given the string itself, and deleted even when there are
    // no services.
    delete id;
}
