// The parallel environment's stand-in, run as a parallel step's master task.
//
//   bvparlaunch [-m 76|130|167] [-i ioflag] [-t taskid] [-n count] [-w] command
//
// It reads the step's hosts from the machine file (BREV_HOSTFILE, one line per task) and
// the step identifier (BREV_STEP_ID), and asks the execution daemon of each task's host
// (the configuration's machine, its STARTD_STREAM_PORT) for the task, with the request
// -m names (76 by default: the task id goes with the command; -t asks for one task id, -1
// for the first ready one). Each answer is printed as "task <i> ack <value>"; what a task
// started on its connection writes is printed after it, line by line, as "task <i>: <line>".
// With 167 the program acts as the MPICH process manager: it sends its own pid to the
// master's node, and with -w it then waits until it is told to end (SIGTERM), as the
// master does when the step completes (not when a task could not be started). It exits 0
// when every request got 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvStanza.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

namespace {

// One XDR int in a record of its own, read straight from the socket, so that nothing the
// task writes after it is taken into a stream's buffer.
bool readAck(int fd, int& value) {
    unsigned char b[8];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::read(fd, b + got, sizeof b - got);
        if (n <= 0) return false;
        got += (size_t)n;
    }
    unsigned mark = (unsigned)b[0] << 24 | (unsigned)b[1] << 16 | (unsigned)b[2] << 8 | b[3];
    if (mark != 0x80000004u) return false;
    value = (int)((unsigned)b[4] << 24 | (unsigned)b[5] << 16 | (unsigned)b[6] << 8 | b[7]);
    return true;
}

struct Request {
    int task = 0;
    int fd = -1;
    int ack = -100;
};

int connectTo(const std::string& host) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c ? c->machine(string(host.c_str())) : nullptr;
    std::string address = m ? std::string(m->address().c_str()) : host;
    int port = c ? c->streamPort(brev::DaemonKind::Startd, m) : 0;
    if (const char* p = std::getenv("BREV_STARTD_PORT"); port <= 0 && p) port = std::atoi(p);
    FileDesc* f = FileDesc::connectTcp(address.c_str(), port, 10);
    if (!f) return -1;
    int fd = f->release();
    delete f;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int command = transNumber(Trans::PassOpenSocket), ioFlag = 1, only = -2, count = -1;
    bool wait = false;
    int opt;
    while ((opt = getopt(argc, argv, "m:i:t:n:w")) != -1) {
        if (opt == 'm') command = std::atoi(optarg);
        else if (opt == 'i') ioFlag = std::atoi(optarg);
        else if (opt == 't') only = std::atoi(optarg);
        else if (opt == 'n') count = std::atoi(optarg);
        else if (opt == 'w') wait = true;
        else return 2;
    }
    const bool known = command == transNumber(Trans::PassOpenSocket) ||
                       command == transNumber(Trans::SpawnParallelTaskManagerCmd) ||
                       command == transNumber(Trans::SpawnMpichParallelTaskCmd);
    if (optind >= argc || !known) {
        std::fprintf(stderr, "usage: bvparlaunch [-m 76|130|167] [-i ioflag] [-t taskid] [-n count] [-w] command\n");
        return 2;
    }
    std::string task = argv[optind];
    for (int i = optind + 1; i < argc; ++i) task += std::string(" ") + argv[i];
    const char* hostFile = std::getenv("BREV_HOSTFILE");
    const char* stepId = std::getenv("BREV_STEP_ID");
    if (!hostFile || !stepId) {
        std::fprintf(stderr, "bvparlaunch: BREV_HOSTFILE and BREV_STEP_ID must be set.\n");
        return 2;
    }
    string error;
    BvConfig::readConfiguration(error);
    std::vector<std::string> hosts;
    std::ifstream in(hostFile);
    const int openError = in.is_open() ? 0 : errno;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) hosts.push_back(line);
    // A step without hosts to start its tasks on has not run: that is a failure, not a success.
    if (hosts.empty()) {
        std::fprintf(stderr, "bvparlaunch: the machine file %s names no host (%s).\n", hostFile,
                     openError == 0 ? "it is empty" : std::strerror(openError));
        return 2;
    }
    if (count >= 0 && (size_t)count < hosts.size()) hosts.resize((size_t)count);
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<Request> done;
    bool masterPidSent = false;
    for (size_t i = 0; i < hosts.size(); ++i) {
        Request r;
        r.task = only >= -1 ? only : (int)i;
        r.fd = connectTo(hosts[i]);
        if (r.fd >= 0) {
            // The stream writes; every answer is read straight from the socket.
            BvStream s(new FileDesc(::dup(r.fd)), true);
            s.encode();
            s.setRouteWord(routeWord(BV_API_PROCESS, BV_STARTD, command));
            string id = stepId;
            bool ok = s.routeHeader() && s.route(id) && s.endofrecord(TRUE);
            int ready = 0;
            if (ok && command == transNumber(Trans::PassOpenSocket)) {
                int taskId = r.task;
                string cmd = task.c_str();
                ok = readAck(r.fd, ready) && s.route(taskId) && s.route(cmd) && s.endofrecord(TRUE);
            } else if (ok) {
                ok = readAck(r.fd, ready);
                if (ok) std::printf("task %d ready %d\n", r.task, ready);
                if (ok && ready >= 0) {
                    string cmd = task.c_str();
                    if (command == transNumber(Trans::SpawnMpichParallelTaskCmd) && ready == 1) {
                        int pid = (int)::getpid();
                        ok = s.route(pid);
                        masterPidSent = true;
                    }
                    ok = ok && s.route(cmd);
                    if (command == transNumber(Trans::SpawnMpichParallelTaskCmd)) ok = ok && s.route(ioFlag);
                    ok = ok && s.endofrecord(TRUE);
                } else if (ok) {
                    r.ack = ready;
                    ok = false;
                }
            }
            if (ok) ok = readAck(r.fd, r.ack);
        }
        std::printf("task %d ack %d\n", r.task, r.ack);
        std::fflush(stdout);
        done.push_back(r);
    }
    int rc = 0;
    for (Request& r : done) {
        if (r.ack != 0) rc = 1;
        if (r.fd < 0) continue;
        if (r.ack == 0 && !(command == transNumber(Trans::SpawnMpichParallelTaskCmd) && ioFlag == 0)) {
            FILE* f = ::fdopen(r.fd, "r");
            char line[4096];
            while (f && std::fgets(line, sizeof line, f)) std::printf("task %d: %s", r.task, line);
            if (f) std::fclose(f);
            else ::close(r.fd);
        } else {
            ::close(r.fd);
        }
        std::fflush(stdout);
    }
    // A task that could not be started never ends, so the master never tells the manager to
    // end: the manager waits only when every task was started, and otherwise ends at once with
    // its failure, which ends the step.
    if (wait && masterPidSent && rc == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        struct timespec limit {600, 0};
        int sig = sigtimedwait(&set, nullptr, &limit);
        std::printf("manager ends on signal %d\n", sig);
        std::fflush(stdout);
    }
    return rc;
}
