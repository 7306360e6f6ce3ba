#include "ParallelRig.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "daemon/SingleThread.h"
#include "daemon/SocketUtil.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "starter/MpichMgr.h"
#include "starter/StatusMgr.h"
#include "tests/support/OneMachine.h"

namespace starter_test {

ParallelRig::ParallelRig(bool mpich, int tasks) {
    std::string user = brevtest::OneMachine::jobUser();
    if (!user.empty() && testUser(user.c_str(), ownerUid, ownerGid)) harness.owner = user;
    harness.prepare();
    std::string iwd = harness.dir + "/iwd";
    ::mkdir(iwd.c_str(), 0777);
    ::chmod(iwd.c_str(), 0777);
    ::chmod(harness.dir.c_str(), 0755);
    job.reset(harness.makeJob(iwd, "prog", ""));
    Step* step = job->firstStep();
    step->stepType = Step::STEP_PARALLEL;
    if (mpich) step->stepVars()->flags |= StepVars::SV_MPICH;
    // This node runs tasks only: the master task is another machine's.
    UiLink<Node>* nc = nullptr;
    Node* node = step->nodes().next(nc);
    UiLink<Task>* tc = nullptr;
    Task* t = node->tasks().next(tc);
    t->type = Task::TASK_PLAIN;
    t->instanceCount = tasks;
    while (TaskInstance* old = t->instances().delete_first()) old->rel_ref("ParallelRig");
    for (int i = 0; i < tasks; ++i) {
        auto* ti = new TaskInstance();
        ti->machineName = "node1";
        ti->taskId = i;
        t->addInstance(ti);
    }
    starter.job = job.get();
    mgr = mpich ? new MpichMgr(job.get(), starter.link()) : new ParallelMgr(job.get(), starter.link());
    starter.jobMgr = mgr;
}

ParallelRig::~ParallelRig() {
    // The ends of the tasks still running are dispatched before their manager goes.
    int guard = SingleThread::setTimer(60000, [this] { mgr->processes.clear(); });
    while (mgr->processCount() > 0) {
        int tick = SingleThread::setTimer(50, [] { SingleThread::stopDispatcher(0); });
        SingleThread::dispatcher();
        SingleThread::cancelTimer(tick);
    }
    SingleThread::cancelTimer(guard);
    starter.jobMgr = nullptr;
    starter.posListen.close();
    delete mgr;
}

bool ParallelRig::ready() {
    if (ownerUid == 0) return false;
    string error;
    if (starter.enableBaseUnixSocket(error) != 0) return false;
    Status* st = mgr->statusMgr->statusRec();
    if (!st) return false;
    st->state(Status::STATE_READY);
    mgr->statusMgr->setTasksStatus(TaskInstance::TI_READY);
    return true;
}

int ParallelRig::pass(int command) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    int c = brev::connectUnixFd(starter.posListen.path.c_str(), false);
    const char zero[2] = {0, 0};
    bool ok = c >= 0 && ::write(c, &command, sizeof command) == (ssize_t)sizeof command &&
              brev::sendDescriptor(c, pair[0], zero, sizeof zero) == 2;
    if (c >= 0) ::close(c);
    ::close(pair[0]);
    if (!ok) {
        ::close(pair[1]);
        return -1;
    }
    return pair[1];
}

void ParallelRig::serve(const std::function<void()>& client) {
    std::thread t([&] {
        client();
        SingleThread::post([] { SingleThread::stopDispatcher(0); });
    });
    int guard = SingleThread::setTimer(60000, [] { SingleThread::stopDispatcher(1); });
    SingleThread::dispatcher();
    SingleThread::cancelTimer(guard);
    t.join();
}

}  // namespace starter_test
