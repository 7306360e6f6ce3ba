#pragma once
// Test fixture of the starter: a temporary tree with a configuration, a fake execution
// daemon on the Unix socket in its COMM directory, a fake scheduler daemon on a free
// loopback port, and the real Brev_starter run against them.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SyscallRefusal.h"
#include "tests/support/TempDir.h"

class Job;

namespace starter_test {

// One status report (63) as the fake execution daemon decoded it.
struct Report {
    int state = -1;
    int exitStatus = 0;
    long long userSec = 0, sysSec = 0, userUsec = 0;
    std::vector<std::string> messages;
};

// One checkpoint update (93) the fake execution daemon received.
struct CkptReport {
    int event = -1;
    int startTime = 0, endTime = 0, returnCode = 0, primaryError = 0, secondaryHigh = 0, secondaryLow = 0;
    std::string message;
};

struct Received {
    int number = 0;
    std::string stepId;
};

// A Unix or TCP listener that serves transactions with a handler per number.
class FakeDaemon {
public:
    // handler(stream, number) serves one request; returns false to drop the connection.
    typedef std::function<bool(void* stream, int number)> Handler;
    FakeDaemon() = default;
    ~FakeDaemon();
    bool listenUnix(const std::string& path);
    int listenTcp();  // the port, or -1
    void start(Handler h);
    void stop();

private:
    void loop();
    void serve(int fd);
    int fd_ = -1;
    std::string path_;
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The tree, the fakes and the starter.
class StarterRun {
public:
    StarterRun();
    ~StarterRun();

    // The configuration's keyword lines beyond the basic ones ("KEY = value").
    std::vector<std::string> extraConfig;
    // The owner of the step (a user name that exists).
    std::string owner = "root";
    // The administrator (BrevUserid and BrevGroupid).
    std::string admin = "root", adminGroup = "root";
    // The step the fake daemon hands out; built by makeJob() when left empty.
    std::function<Job*()> jobFactory;
    // Bytes of the executable the fake scheduler daemon sends.
    std::string executable = "#!/bin/sh\nexit 0\n";
    // Whether the fake execution daemon knows the step (88 answered 1).
    bool knowStep = true;
    // System calls made to fail in the starter and everything it starts (null: none).
    const brevtest::SyscallRefusal* refusal = nullptr;
    bool serveSchedd = true;

    brevtest::TempDir tmp{"brevstarter"};
    std::string dir = tmp.path(), comm, execute, logdir;
    std::string stepId = "node1.1.0";
    int scheddPort = -1;

    // Writes the configuration and starts the fakes.
    void prepare();
    // Runs Brev_starter with these arguments (argv[0] is added); returns its pid.
    pid_t launch(const std::vector<std::string>& args);
    // The usual arguments of a starter started for the step.
    std::vector<std::string> stepArgs() const;
    // Waits for the starter to end (up to `seconds`); its exit status, or -1.
    int wait(int seconds = 60);
    // Waits until a report with that state arrived (up to `seconds`).
    bool waitForState(int state, int seconds = 30);
    // Sends a signal to the starter.
    void signal(int sig);
    std::vector<Report> reports();
    std::vector<Received> received();
    // The checkpoint updates, in arrival order; a request is answered with ckptAnswer (-1:
    // its connection is closed without an answer).
    std::vector<CkptReport> ckptUpdates();
    bool waitForCkptEvent(int event, int seconds = 30);
    std::atomic<int> ckptAnswer{1};
    std::string logText();
    std::string stderrText();

    // Sends one transaction to the starter's execution daemon socket as `uid` (-1: this
    // process's identity): the route word's number, then body(stream) and an end of record;
    // reply(stream) reads the answer. Returns 1 when both ran to their end, 0 otherwise.
    int sendToStarter(int number, std::function<bool(void*)> body, std::function<bool(void*)> reply,
                      uid_t uid = (uid_t)-1, const std::string& path = std::string());
    std::string starterSocket() const;
    // A checkpoint order (94) of that type for the step; 1 when it was sent.
    int sendCkptOrder(int type);
    // Sends the header of `number`, an empty record and the end of the batch on the
    // starter's execution daemon socket, and reads until the starter closes the connection
    // (30 s at most). False when no connection could be made.
    bool probe(int number);

    // A serial step with one master task that runs `exe` with `args` as `owner`.
    Job* makeJob(const std::string& iwd, const std::string& exeName, const std::string& args);

    std::string file(const std::string& name) const { return dir + "/" + name; }
    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& text, int mode = 0644);

private:
    bool startdHandler(void* stream, int number);
    bool scheddHandler(void* stream, int number);
    // 88: the step's job (when known), as `sender` sends it.
    bool serveFullJob(void* stream, int sender);
    FakeDaemon startd_, schedd_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
    std::vector<Received> received_;
    std::vector<CkptReport> ckpts_;
    Job* job_ = nullptr;
};

// The test user of these tests (created when missing); false when it cannot be had.
bool testUser(const char* name, uid_t& uid, gid_t& gid);

}  // namespace starter_test
