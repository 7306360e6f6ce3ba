#pragma once
// The master's record of one local daemon: its settings from the configuration, the
// command line it is started with, and the thread that starts it, waits for it and
// restarts it within the hourly budget.
#include <vector>

#include "core/String.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/Semaphore.h"

class Master;

enum DaemonTermRC { DAEMON_STOPPED = 0, DAEMON_SPAWN_FAILED = 1, DAEMON_RESTARTS_EXCEEDED = 2 };
typedef DaemonTermRC daemon_term_rc;

class DaemonProcess : public Process {
public:
    DaemonProcess();
    ~DaemonProcess() override;

    // A new record of the slot's kind (0..5), or null for any other value.
    static DaemonProcess* allocateDaemonProcess(int index);

    void exec_failure() override;

    // 1 when the record can be started, -1 otherwise (the reason is logged).
    virtual int validate();
    // Starts the program; negative on failure.
    virtual int spawn();
    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refCount_; }
    virtual void configParms();
    void endDaemon(daemon_term_rc rc);

    void startDaemonThread();
    static void startDaemon(void* record);
    daemon_term_rc runDaemon();

    // Under the record lock.
    void decrementRestartCount();
    void terminateDaemon();  // restart flag 0, SIGTERM to a running child
    void reconfigDaemon();   // SIGHUP to a running child

    // The argument vector spawn() uses (argv[0] first).
    virtual std::vector<string> arguments() const;

    string name;
    string program;
    string log;
    string coreDirectory = string("/tmp");
    string commDirectory;
    int restartLimit = 0;
    int restartFlag = 1;
    int restartCount = 0;
    Semaphore recordLock;
    Event exitEvent;

protected:
    // The kind's three settings from the configuration.
    void kindSettings(int kind);

private:
    Semaphore refLock_;
    int refCount_ = 0;
};

class CMProcess : public DaemonProcess {
public:
    void configParms() override;
};
class ScheddProcess : public DaemonProcess {
public:
    void configParms() override;
};
class StartdProcess : public DaemonProcess {
public:
    void configParms() override;
    int validate() override;
    std::vector<string> arguments() const override;
    int debugFlag = 0;
};
class KbddProcess : public DaemonProcess {
public:
    void configParms() override;
};
class RegMgrProcess : public DaemonProcess {
public:
    void configParms() override;
};
class ResMgrProcess : public DaemonProcess {
public:
    void configParms() override;
};
// Never started: validating the execution daemon validates the starter's settings too.
class StarterProcess : public DaemonProcess {
public:
    void configParms() override;
};
