#include "FakeStarter.h"
#include "FakePeer.h"
#include "Wait.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "config/BvConfig.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"
#include "daemon/TransAction.h"
#include "wire/StepMessages.h"

namespace brevtest {

void addMasterTask(Step* step, const std::string& executable, const std::string& args, const char* machine) {
    Node* node = new Node();
    Task* task = new Task();
    task->type = Task::TASK_MASTER;
    TaskVars* tv = new TaskVars();
    tv->executable(string(executable.c_str()));
    tv->execArgs = string(args.c_str());
    task->taskVars(tv);
    TaskInstance* ti = new TaskInstance();
    ti->machineName = machine;
    task->addInstance(ti);
    node->addTask(task);
    step->addNode(node);
}

bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply) {
    // The daemon's Unix listener opens after its first report to the central manager: a
    // connection refused (nothing sent yet) is tried again for a while.
    FileDesc* f = nullptr;
    brevtest::waitUntil([&] { return (f = FileDesc::connectUnix(path.c_str())) != nullptr; }, std::chrono::seconds(10));
    return f && exchangeOn(f, BV_STARTER, BV_STARTD, number, body,
                                     brevtest::skippingRest(reply),
                                     300);
}

bool sendStatus(const std::string& comm, Step* step, Status::state_code code) {
    Status* st = step->findStatus(string("node1"));
    if (!st) st = step->findStatus(BvConfig::localHostName());  // a machine of several
    if (!st) return false;
    st->state(code);
    brev::wire::StarterStatusReport report;
    report.stepId = step->id();
    if (!report.packStep(step)) return false;
    brev::wire::StepAnswer ans;
    return sendUnix(
               comm + "/startd_sun", 63, [&](BvStream& s) { return report.encode(s) != 0; },
               [&](BvStream& s) { return ans.decode(s) != 0; }) &&
           ans.value == 1;
}

void starterArgs(const std::vector<std::string>& args, std::string& stepId, std::string& comm) {
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-s") stepId = args[i + 1];
        if (args[i] == "-c") comm = args[i + 1];
    }
}

int listenStarterSocket(const std::string& comm, std::string& path) {
    path = comm + "/." + std::to_string(getpid()) + "_startd_sun";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    unlink(path.c_str());
    bind(lfd, (sockaddr*)&sa, sizeof sa);
    listen(lfd, 4);
    return lfd;
}

Job* askForStep(const std::string& comm, const std::string& stepId) {
    brev::wire::SendJobStepRequest request;
    request.stepId = string(stepId.c_str());
    Job* job = nullptr;
    bool ok = sendUnix(
        comm + "/startd_sun", 88, [&](BvStream& s) { return request.encode(s) != 0; },
        [&](BvStream& s) {
            brev::wire::StepAnswer found;
            if (!found.decode(s) || found.value != 1) return false;
            s.skiprecord();
            Job* j = Job::createNew();
            j->get_ref("fake starter");
            brev::wire::SendJobStepJob reply;
            reply.sender = BV_STARTD;
            reply.job = j;
            if (!reply.decode(s)) {
                j->rel_ref("fake starter");
                return false;
            }
            job = j;
            s.encode();
            return brev::wire::StepAnswer{1}.encode(s) && s.endofrecord(TRUE);
        });
    if (!ok && job) {
        job->rel_ref("fake starter");
        job = nullptr;
    }
    return job;
}

}  // namespace brevtest
