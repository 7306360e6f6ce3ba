// Switch-table failures and the recovery of the adapters: the starter's report (92), the list
// of bad adapters, the one reaction per failed period (mail, configured action, drain) and the
// automatic resume once the last bad adapter works again.
#include "startd/network/SwitchTableFailure.h"

#include <algorithm>
#include <cerrno>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "containers/Vector.h"
#include "daemon/LocalMailer.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"

// Reads the adapter name and the windows, answers, and only then acts on the report. A report that
// can't be read in full is dropped without an answer.
void SwitchTableFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ SwitchTableFailureCmd\n");
    stream.decode();
    string adapter;
    Vector<int> windows(0, 5);
    if (!stream.route(adapter) || !stream.route(windows)) {
        dprintfx(D_ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno = %d\n",
                 errno);
        return;
    }
    std::string text;
    std::vector<int> list;
    for (int i = 0; i < windows.count(); ++i) {
        text += std::to_string(windows[i]) + " ";
        list.push_back(windows[i]);
    }
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter.c_str(),
             text.c_str());
    // The zero goes back before the failure is handled, so the starter doesn't wait for the mail
    // or the drain. If sending it fails, that is only logged and the report is still handled.
    stream.encode();
    int zero = 0;
    if (!stream.route(zero) || !stream.endofrecord(TRUE)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", fn);
    Startd* d = daemon();
    std::string name(adapter.c_str());
    if (!d->network.service.isSwitch(name)) return;
    d->network.service.markBadWindows(name, list);
    d->adapterFailure(name);
}

void Startd::adapterFailure(const std::string& adapter) {
    if (adapter.empty()) return;
    {
        // An adapter is listed once however often it is reported. The lock ends with this block
        // because handleSWTBLerror takes the same std::mutex, which one thread can't lock twice.
        std::lock_guard<std::mutex> g(badAdaptersLock);
        if (std::find(badAdapters.begin(), badAdapters.end(), adapter) == badAdapters.end())
            badAdapters.push_back(adapter);
    }
    handleSWTBLerror(adapter);
}

namespace {
// The configured action, run by the shell in a thread of its own: a command that does not
// end holds up nothing of the daemon.
void runAction(const std::string& action) {
    std::thread([action] {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", action.c_str(), (char*)nullptr);
            // Reached only when the shell can't be started; _exit ends the child without running
            // the daemon's exit handlers in it.
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }).detach();
}
}  // namespace

void Startd::handleSWTBLerror(const std::string& adapter) {
    {
        std::lock_guard<std::mutex> g(badAdaptersLock);
        // Test and set happen under one lock, so of two reports arriving together just one goes on
        // to the mail, the action and the drain.
        if (swtErrorHandled) return;
        swtErrorHandled = 1;
    }
    // reviewWindows passes an empty name, which skips the mail but not the action or the drain.
    if (!adapter.empty()) swtblErrorMail(adapter);
    if (!params.actionOnSwitchTableError.empty()) {
        dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", params.actionOnSwitchTableError.c_str());
        runAction(params.actionOnSwitchTableError);
    }
    if (params.drainOnSwitchTableError != 1) return;
    try {
        std::lock_guard<std::mutex> g(ioDrainsLock);
        ioDrains.emplace_back([this] { drainStartdOnSWTBLerror(); });
    } catch (const std::exception& e) {
        // No thread for the drain: the daemon drains in this one rather than ending.
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "Startd::drainStartdOnSWTBLerror", 0, e.what());
        drainStartdOnSWTBLerror();
    }
}

void Startd::drainStartdOnSWTBLerror() {
    // With the automatic resume on and no bad adapter left, there is nothing to wait for.
    if (params.resumeOnSwitchTableErrorClear && get_bad_adapters_size() == 0) return;
    drain(1);
}

// Goes on to the resume only when no bad adapter is left: with two listed, the first recovery
// returns early and the second continues. An empty name leaves the list alone and goes straight to
// the resume check.
void Startd::adapterRecovery(const std::string& adapter) {
    if (!adapter.empty()) {
        std::lock_guard<std::mutex> g(badAdaptersLock);
        badAdapters.erase(std::remove(badAdapters.begin(), badAdapters.end(), adapter), badAdapters.end());
        if (!badAdapters.empty()) return;
    }
    resumeStartdOnAdapterRecovery();
}

void Startd::resumeStartdOnAdapterRecovery() {
    int gs = globalStatus();
    dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", gs);
    // An exact match, so a state with a further bit set, or with DRAIN alone, is left as it is.
    if (params.resumeOnSwitchTableErrorClear && gs == (DRAIN | SWT_DRAIN)) {
        dprintfx(D_FULLDEBUG, "Resume Startd on Adapter Recovery.\n");
        resume();
    }
}

// Drops adapters the service no longer reports as current. If bad ones remain, the failure
// reaction runs unless it has already been handled; if the last one went, the daemon may resume.
void Startd::reviewWindows() {
    std::vector<std::string> gone;
    size_t left;
    {
        std::lock_guard<std::mutex> g(badAdaptersLock);
        for (auto it = badAdapters.begin(); it != badAdapters.end();) {
            if (!network.service.isCurrent(*it)) {
                gone.push_back(*it);
                it = badAdapters.erase(it);
            } else {
                ++it;
            }
        }
        left = badAdapters.size();
    }
    if (gone.empty() && left == 0) return;
    if (left > 0) handleSWTBLerror("");
    else resumeStartdOnAdapterRecovery();
}

void Startd::restoreWindows() {
    std::vector<std::string> copy;
    {
        std::lock_guard<std::mutex> g(badAdaptersLock);
        // The loop below works on a copy because adapterRecovery locks and shrinks the list while
        // it runs.
        copy = badAdapters;
    }
    for (const std::string& a : copy)
        if (network.service.restoreWindows(a)) adapterRecovery(a);
}

int Startd::get_bad_adapters_size() {
    std::lock_guard<std::mutex> g(badAdaptersLock);
    return (int)badAdapters.size();
}
