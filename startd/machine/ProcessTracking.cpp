#include "startd/machine/ProcessTracking.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/BvNetProcess.h"
#include "daemon/LocalMailer.h"
#include "startd/machine/KernelPaths.h"
#include "startd/StartdLog.h"
#include "startd/StartdSpecific.h"

extern char** environ;

namespace startd {

namespace {
struct AsRoot {
    AsRoot() { NetProcess::setEuid(0); }
    ~AsRoot() { NetProcess::unsetEuid(); }
};

[[noreturn]] void endDaemon() {
    std::fflush(nullptr);
    exit(1);
}

std::string procFile(const char* name) {
    char rel[128];
    snprintf(rel, sizeof rel, "/proc/%s/%s", "processtracking", name);
    return kernelPath(rel);
}
}  // namespace

std::string ProcessTracking::commandFile() { return procFile("pt_cmd"); }
std::string ProcessTracking::jobListFile() { return procFile("pt_jobs"); }

void ProcessTracking::set_process_tracking_path() { modulePath = settings.extensionDir + "/vorsk.ko"; }

int ProcessTracking::send_process_tracking_cmd(const char* command, int retries) {
    static const char* fn = "int Startd::send_process_tracking_cmd(const char*, int)";
    AsRoot root;
    std::string path = commandFile();
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
        StartdSpecific::current().cfgErrno(e);
        return -1;
    }
    // A command the module cannot take now is refused at once, never waited for.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t len = strlen(command);
    int rc = 0;
    for (int attempt = 0;; ++attempt) {
        rc = (int)write(fd, command, len);
        if (rc > 0) break;
        if (attempt >= retries) {
            int e = errno;
            dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", fn, command, rc,
                     e, strerror(e));
            StartdSpecific::current().cfgErrno(e);
            break;
        }
    }
    close(fd);
    return rc;
}

int ProcessTracking::process_tracking_register_startd() {
    static const char* fn = "int Startd::process_tracking_register_startd()";
    if (!settings.on) return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d", 0, (int)getpid());
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n", fn,
                 (int)getpid());
        endDaemon();
    }
    dprintfx(D_ALWAYS, "%s: Startd pid %d has been registered with process tracking module.\n", fn, (int)getpid());
    return 0;
}

int ProcessTracking::process_tracking_register_job(int pid) {
    static const char* fn = "int Startd::process_tracking_register_job(int)";
    if (!settings.on) return 0;
    dprintfx(D_JOB, "%s: Registering job with starter pid = %d with process tracking.\n", fn, pid);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d", 2, pid);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register starter pid %d with process tracking module.\n", fn, pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d has been registered with process tracking module.\n", fn, pid);
    return 0;
}

int ProcessTracking::process_tracking_version_check() {
    if (!settings.on) return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d", 3, kVersion);
    return send_process_tracking_cmd(cmd, 0) > 0 ? 0 : -1;
}

// Suspend (4) and resume (5): three retries, the outcome logged with the operation's verb.
static int jobCommand(ProcessTracking& t, int code, int pid, int ignoreState, const char* fn, const char* failed,
                      const char* done) {
    if (!t.settings.on) return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d,%d", code, pid, ignoreState);
    if (t.send_process_tracking_cmd(cmd, 3) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to %s job with starter pid %d ignore_state %d.\n", fn, failed, pid, ignoreState);
        return -1;
    }
    dprintfx(D_JOB, "%s: %s job with starter pid %d and ignore_state %d.\n", fn, done, pid, ignoreState);
    return 0;
}

int ProcessTracking::process_tracking_suspend_job(int pid, int ignoreState) {
    return jobCommand(*this, 4, pid, ignoreState, "int Startd::process_tracking_suspend_job(int, int)", "suspend",
                      "Suspended");
}

int ProcessTracking::process_tracking_resume_job(int pid, int ignoreState) {
    return jobCommand(*this, 5, pid, ignoreState, "int Startd::process_tracking_resume_job(int, int)", "resume",
                      "Resumed");
}

int ProcessTracking::process_tracking_set_state(int pid, int state) {
    static const char* fn = "int Startd::process_tracking_set_state(int, int)";
    if (!settings.on) return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "%d,%d,%d", 6, pid, state);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to change state to %08x for job with starter pid %d.\n", fn, state, pid);
        return -1;
    }
    dprintfx(D_JOB, "%s: State for job with starter pid %d was set to %08x.\n", fn, pid, state);
    return 0;
}

int ProcessTracking::process_tracking_query_load() {
    static const char* fn = "int Startd::process_tracking_query_load()";
    moduleLoaded = 0;
    if (!settings.on) {
        StartdSpecific::current().cfgErrno(0);
        return 0;
    }
    int rc = 0, err = 0;
    std::string modules = kernelPath("/proc/modules");
    FILE* f = fopen(modules.c_str(), "re");
    if (!f) {
        err = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open /proc/modules, errno=%d [%s]\n", fn, err, strerror(err));
        rc = -1;
    } else {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "vorsk", 5) == 0) {
                moduleLoaded = 1;
                break;
            }
        }
        fclose(f);
        if (!moduleLoaded) dprintfx(D_ALWAYS, "%s: Process tracking kernel module %s is not loaded\n", fn, "vorsk");
    }
    StartdSpecific::current().cfgErrno(err);
    return rc;
}

int ProcessTracking::process_tracking_load() {
    if (!settings.on) return 0;
    set_process_tracking_path();
    AsRoot root;
    // Root loads only a module that nobody but root could have put there: a regular file of
    // root's, not a link, that neither its group nor others may write.
    struct stat st;
    int e = 0;
    if (lstat(modulePath.c_str(), &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) e = EPERM;
    else if (access(modulePath.c_str(), R_OK) != 0) e = errno;
    if (e != 0) {
        dprintfx(D_ALWAYS, "Unable to access process tracking kernel module %s, errno=%d [%s]\n", modulePath.c_str(), e,
                 strerror(e));
        endDaemon();
    }
    const char* argv[] = {settings.loader.c_str(), modulePath.c_str(), nullptr};
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : (status == -1 ? -1 : 128 + WTERMSIG(status));
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Failed to load process tracking kernel module %s, rc=%i. Startd exiting!\n",
                 modulePath.c_str(), rc);
        endDaemon();
    }
    dprintfx(D_ALWAYS, "Successfully loaded process tracking kernel module %s.\n", modulePath.c_str());
    return 0;
}

int ProcessTracking::process_tracking_start() {
    static const char* fn = "int Startd::process_tracking_start()";
    if (!settings.on) return 0;
    int rc = process_tracking_query_load();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "Unable to start processing tracking. process_tracking_query_load failed with rc=%i errno=%i. Startd "
                 "exiting!\n", rc, StartdSpecific::current().cfgErrno());
        endDaemon();
    }
    if (!moduleLoaded) {
        rc = process_tracking_load();
        if (rc != 0) {
            dprintfx(D_ALWAYS, "Unable to start process tracking. process_tracking_load return rc=%i errno=%i. Startd exiting!\n",
                     rc, StartdSpecific::current().cfgErrno());
            endDaemon();
        }
    }
    rc = process_tracking_version_check();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "%s Unable to start process tracking. Process tracking version check failed, rc=%i errno=%i. Startd "
                 "exiting!\n", fn, rc, StartdSpecific::current().cfgErrno());
        KE_ErrorMail();
        endDaemon();
    }
    return process_tracking_register_startd();
}

int ProcessTracking::process_tracking_get_starter_list(const std::function<bool(int, bool)>& found) {
    static const char* fn = "int Startd::process_tracking_get_starter_list()";
    if (!settings.on) return 0;
    AsRoot root;
    std::string path = jobListFile();
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
        return 0;
    }
    char* line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, f) <= 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Failed to read starter count from %s, errno=%d [%s]\n", fn, path.c_str(), e, strerror(e));
    } else {
        int count = atoi(line);
        for (int i = 0; i < count; ++i) {
            if (getline(&line, &cap, f) <= 0) {
                int e = errno;
                dprintfx(D_ALWAYS, "%s: Failed to read job data from %s, errno=%d [%s]\n", fn, path.c_str(), e,
                         strerror(e));
                break;
            }
            int pid = 0, state = 0;
            if (sscanf(line, "%d %d", &pid, &state) != 2) continue;
            dprintfx(D_JOB, "%s: process tracking reports starter with pid=%d,st=%08x\n", fn, pid, state);
            bool isStopped = ((unsigned)state & ~0xffu) == (unsigned)kStopped;
            if (!found(pid, isStopped))
                dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", fn, pid);
        }
    }
    fclose(f);
    free(line);
    return 0;
}

void ProcessTracking::KE_ErrorMail() {
    dprintfx(D_JOB, "Reporting Kernel Extension failure to administrators.\n");
    dprintfx(D_JOB, "A different version of the Kernel Extension was detected.  Reboot node. \n");
    std::string to;
    if (BvConfig::this_cluster)
        for (const string& a : BvConfig::this_cluster->admins()) to += std::string(a.c_str()) + " ";
    LocalMailer mail;
    mail.initialize(string(to.c_str()), string(""), string("Brevane KE Problem\n"));
    mail.append_line("A different version of the Kernel Extension was detected.  You will need to reboot the "
                     "node,\"%s\", to get the correct Kernel Extension into effect.\n\n",
                     settings.hostName.c_str());
    mail.send();
}

}  // namespace startd
