#include "StarterHarness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/Munged.h"
#include "tests/support/SenderProbe.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "daemon/TransAction.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "tests/support/TestUsers.h"
#include "wire/StepMessages.h"

namespace fs = std::filesystem;

namespace starter_test {

// ---- FakeDaemon ------------------------------------------------------------------------------

FakeDaemon::~FakeDaemon() { stop(); }

bool FakeDaemon::listenUnix(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd_, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd_, 16) != 0) return false;
    ::chmod(path.c_str(), 0666);
    path_ = path;
    return true;
}

int FakeDaemon::listenTcp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd_, 16) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd_, (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

void FakeDaemon::start(Handler h) {
    handler_ = std::move(h);
    thread_ = std::thread([this] { loop(); });
}

void FakeDaemon::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
}

void FakeDaemon::loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
    }
}

void FakeDaemon::serve(int fd) {
    FileDesc* f = new FileDesc(fd);
    BvStream s(f, true);
    bool first = true;
    for (;;) {
        s.decode();
        if (!first && !s.skiprecord()) break;
        if (!s.routeHeader()) break;
        first = false;
        int number = routeNumber(s.routeWord());
        if (number == 0) break;
        if (!handler_(&s, number)) break;
    }
}

// ---- StarterRun ------------------------------------------------------------------------------

StarterRun::StarterRun() {
    ::signal(SIGPIPE, SIG_IGN);
    ::chmod(dir.c_str(), 0755);
    comm = dir + "/comm";
    execute = dir + "/execute";
    logdir = dir + "/log";
    fs::create_directories(comm);
    fs::create_directories(execute);
    fs::create_directories(logdir);
    ::chmod(execute.c_str(), 01777);
    ::chmod(logdir.c_str(), 0777);
}

StarterRun::~StarterRun() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    startd_.stop();
    schedd_.stop();
    delete job_;
}

std::string StarterRun::readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void StarterRun::writeFile(const std::string& path, const std::string& text, int mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

void StarterRun::prepare() {
    scheddPort = schedd_.listenTcp();
    std::ostringstream cfg;
    cfg << "COMM = " << comm << "\n"
        << "EXECUTE = " << execute << "\n"
        << "LOG = " << logdir << "\n"
        << "STARTER_LOG = " << logdir << "/StarterLog\n"
        << "STARTER_DEBUG = D_ALL\n"
        << "STARTER = " << BREV_BIN_DIR << "/Brev_starter\n"
        << "SCHEDD_STREAM_PORT = " << scheddPort << "\n"
        << "POLLING_FREQUENCY = 1\n";
    for (auto& l : extraConfig) cfg << l << "\n";
    cfg << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n";
    cfg << "[machine node1]\nADDRESS = 127.0.0.1\n";
    writeFile(dir + "/Brev_config", cfg.str());
    writeFile(dir + "/Brev.cfg",
              "BrevUserid = " + admin + "\nBrevGroupid = " + adminGroup + "\nBrevConfig = " + dir + "/Brev_config\n");
    ::setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
    ::setenv("BREV_HOSTNAME", "node1", 1);
    string err;
    BvConfig::readConfiguration(err);
    if (!job_) job_ = jobFactory ? jobFactory() : nullptr;
    startd_.listenUnix(comm + "/startd_sun");
    startd_.start([this](void* s, int n) { return startdHandler(s, n); });
    if (serveSchedd) schedd_.start([this](void* s, int n) { return scheddHandler(s, n); });
}

Job* StarterRun::makeJob(const std::string& iwd, const std::string& exeName, const std::string& args) {
    Job* job = Job::createNew();
    job->number = 1;
    job->submitHost = "node1";
    job->scheddHost = "node1";
    job->owner = owner;
    if (struct passwd* pw = ::getpwnam(owner.c_str())) {
        job->uid = (int)pw->pw_uid;
        job->gid = (int)pw->pw_gid;
    }
    job->jobName = "job";
    Step* step = Step::createNew();
    step->name = "step0";
    StepVars* sv = step->stepVars();
    sv->iwd = iwd;
    sv->input = "/dev/null";
    sv->output = "out";
    sv->error = "err";
    sv->className = "small";
    brevtest::addMasterTask(step, iwd + "/" + exeName, args, "node1");
    Machine* m = Machine::get_machine("node1");
    step->addMachine(dynamic_cast<BvMachine*>(m), new Status(Status::STATE_PENDING));
    job->addStep(step);
    step->number(0);
    return job;
}

std::vector<std::string> StarterRun::stepArgs() const { return {"-p", "204", "-s", stepId, "-c", comm}; }

pid_t StarterRun::launch(const std::vector<std::string>& args) {
    std::string prog = std::string(BREV_BIN_DIR) + "/Brev_starter";
    std::string errPath = dir + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("Brev_starter"));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (refusal && refusal->apply() != 0) ::_exit(126);
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    return pid_;
}

int StarterRun::wait(int seconds) {
    if (status_ >= 0) return status_;
    int ws = 0;
    if (!brevtest::waitUntil([&] { return ::waitpid(pid_, &ws, WNOHANG) == pid_; }, std::chrono::seconds(seconds)))
        return -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
}

bool StarterRun::waitForState(int state, int seconds) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] {
        for (auto& r : reports_)
            if (r.state == state) return true;
        return false;
    });
}

void StarterRun::signal(int sig) { ::kill(pid_, sig); }

std::vector<Report> StarterRun::reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
}

std::vector<CkptReport> StarterRun::ckptUpdates() {
    std::lock_guard<std::mutex> g(mu_);
    return ckpts_;
}

bool StarterRun::waitForCkptEvent(int event, int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] {
        for (auto& c : ckpts_)
            if (c.event == event) return true;
        return false;
    });
}

std::vector<Received> StarterRun::received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

std::string StarterRun::logText() {
    std::string all;
    for (auto& e : fs::directory_iterator(logdir)) all += readFile(e.path().string());
    return all;
}

std::string StarterRun::stderrText() { return readFile(dir + "/stderr"); }

bool StarterRun::startdHandler(void* sp, int number) {
    BvStream& s = *static_cast<BvStream*>(sp);
    string id;
    if (number == 93) {
        CkptUpdateData* u = new CkptUpdateData();
        Element* e = u;
        if (!Element::route_decode(s, e)) {
            disposeElement(u);
            return false;
        }
        CkptReport r{u->event, u->startTime, u->endTime, u->returnCode, u->primaryError,
                     u->secondaryError[0], u->secondaryError[1], u->message.str()};
        bool request = u->event == CkptUpdateData::EVENT_REQUEST;
        disposeElement(u);
        if (request && ckptAnswer.load() < 0) {
            std::lock_guard<std::mutex> g(mu_);
            ckpts_.push_back(r);
            return false;  // unreachable: the connection ends without an answer
        }
        if (request) {
            s.encode();
            int answer = ckptAnswer.load();
            s.route(answer);
            s.endofrecord(TRUE);
        }
        std::lock_guard<std::mutex> g(mu_);
        ckpts_.push_back(r);
        cv_.notify_all();
        return true;
    }
    if (number == 129) {
        int pid = 0;
        s.route(pid);
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back({number, std::to_string(pid)});
        cv_.notify_all();
        return true;
    }
    if (number == 88) return serveFullJob(sp, BV_STARTD);
    if (number == 63) {
        brev::wire::StarterStatusReport report;
        if (!report.decode(s)) return false;
        {
            std::lock_guard<std::mutex> g(mu_);
            received_.push_back({number, report.stepId.str()});
        }
        Report r;
        Step* st = Step::createNew();
        if (report.unpackStep(st)) {
            Status* status = st->findStatus(string("node1"));
            if (!status && st->machineCount() > 0) status = st->statusAt(0);
            if (status) {
                r.state = status->state();
                r.exitStatus = status->exitStatus;
                r.userSec = status->jobUsage.usage.ru_utime_sec;
                r.userUsec = status->jobUsage.usage.ru_utime_usec;
                r.sysSec = status->jobUsage.usage.ru_stime_sec;
                for (auto& m : status->messages()) r.messages.push_back(m.str());
            }
        }
        disposeElement(st);
        {
            std::lock_guard<std::mutex> g(mu_);
            reports_.push_back(r);
            cv_.notify_all();
        }
        s.encode();
        brev::wire::StepAnswer{1}.encode(s);
        s.endofrecord(TRUE);
        return true;
    }
    if (!s.route(id)) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back({number, id.str()});
    }
    if (number == 117) {
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
        return true;
    }
    return false;
}

bool StarterRun::serveFullJob(void* sp, int sender) {
    BvStream& s = *static_cast<BvStream*>(sp);
    brev::wire::SendJobStepRequest request;
    if (!request.decode(s)) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back({88, request.stepId.str()});
    }
    int found = (knowStep && job_ && request.stepId.str() == stepId) ? 1 : 0;
    s.encode();
    brev::wire::StepAnswer{found}.encode(s);
    s.endofrecord(TRUE);
    if (found) {
        brev::wire::SendJobStepJob reply;
        reply.sender = sender;
        reply.job = job_;
        reply.encode(s);
        s.endofrecord(TRUE);
        s.decode();
        brev::wire::StepAnswer ack;
        s.skiprecord();
        ack.decode(s);
    }
    return true;
}

bool StarterRun::scheddHandler(void* sp, int number) {
    // A parallel step's master asks the scheduler daemon for its full job.
    if (number == 88) return serveFullJob(sp, BV_SCHEDD);
    BvStream& s = *static_cast<BvStream*>(sp);
    brev::wire::SendExecutableRequest request;
    if (!request.decode(s)) return false;
    {
        std::lock_guard<std::mutex> g(mu_);
        received_.push_back({number, request.stepId.str()});
    }
    if (number == 59) {
        std::string path = dir + "/spool_exec";
        writeFile(path, executable, 0755);
        FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY, 0);
        int found = f ? 1 : 0;
        s.encode();
        brev::wire::StepAnswer{found}.encode(s);
        s.endofrecord(TRUE);
        if (f) {
            NetFile nf(path.c_str(), f, s);
            nf.send();
            delete f;
        }
        return true;
    }
    return false;
}

int StarterRun::sendCkptOrder(int type) {
    std::string id = stepId;
    return sendToStarter(94,
                         [type, id](void* sp) {
                             BvStream& s = *static_cast<BvStream*>(sp);
                             CkptParms p;
                             p.stepId() = id.c_str();
                             p.ckptType = type;
                             Element* e = &p;
                             return s.route(e) != 0;
                         },
                         nullptr);
}

std::string StarterRun::starterSocket() const { return comm + "/." + std::to_string(pid_) + "_startd_sun"; }

int StarterRun::sendToStarter(int number, std::function<bool(void*)> body, std::function<bool(void*)> reply,
                              uid_t uid, const std::string& path) {
    std::string target = path.empty() ? starterSocket() : path;
    auto exchange = [&]() -> int {
        FileDesc* f = FileDesc::connectUnix(target.c_str());
        if (!f) return 0;
        BvStream s(f, true);
        s.encode();
        s.setRouteWord(routeWord(BV_STARTD, BV_STARTER, number));
        if (!s.routeHeader()) return 0;
        if (body && !body(&s)) return 0;
        if (!s.endofrecord(TRUE)) return 0;
        s.decode();
        if (reply && !reply(&s)) return 0;
        return 1;
    };
    if (uid == (uid_t)-1) return exchange();
    pid_t p = ::fork();
    if (p == 0) {
        struct passwd* pw = ::getpwuid(uid);
        if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        ::_exit(exchange() ? 1 : 0);
    }
    int ws = 0;
    ::waitpid(p, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
}

bool StarterRun::probe(int number) {
    return brevtest::probeOn(FileDesc::connectUnix(starterSocket().c_str()), BV_STARTD, BV_STARTER, number);
}

bool testUser(const char* name, uid_t& uid, gid_t& gid) {
    if (::geteuid() != 0 || !brevtest::ensureUser(name, "/nonexistent")) return false;
    struct passwd* pw = ::getpwnam(name);
    if (!pw) return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

}  // namespace starter_test
