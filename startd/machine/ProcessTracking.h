#pragma once
// The execution daemon's side of the process-tracking kernel module "vorsk": it looks for the
// module in the kernel's module list, loads it when absent, checks its version, registers the
// daemon and each step's starter, and sends suspend, resume and state commands. Commands are
// lines of decimal numbers written one per write to the module's command file; the module
// lists the starters it tracks in its job list file (the count, then "pid state" lines).
//
// While tracking is off every operation but sendCommand and KE_ErrorMail returns 0 at once.
// The start sequence ends the process (exit status 1) when the module cannot be used.
#include <functional>
#include <string>

namespace startd {

class ProcessTracking {
public:
    struct Settings {
        bool on = false;
        std::string extensionDir;           // the module file is <dir>/vorsk.ko
        std::string loader = "/sbin/insmod";  // run as <loader> <module path>
        std::string hostName;               // for the mail
    };
    static constexpr int kVersion = 1000;
    static constexpr int kStopped = 0x200;

    Settings settings;
    std::string modulePath;
    char moduleLoaded = 0;

    // The command and job list files (through the kernel root prefix).
    static std::string commandFile();
    static std::string jobListFile();

    void set_process_tracking_path();
    int send_process_tracking_cmd(const char* command, int retries);
    int process_tracking_register_startd();
    int process_tracking_register_job(int starterPid);
    int process_tracking_version_check();
    int process_tracking_suspend_job(int starterPid, int ignoreState);
    int process_tracking_resume_job(int starterPid, int ignoreState);
    int process_tracking_set_state(int starterPid, int state);
    int process_tracking_query_load();
    int process_tracking_load();
    int process_tracking_start();
    // Reads the job list; `found(pid, stopped)` is called for each starter the module lists
    // (the caller marks the step of a stopped one) and answers whether it has a step.
    int process_tracking_get_starter_list(const std::function<bool(int pid, bool stopped)>& found);
    void KE_ErrorMail();
};

}  // namespace startd
