#pragma once
// The children that run the installation exits between clusters (SqUserMapper.cpp): a child
// with a fixed identity, the exit's child (the administrator account, outside values as
// separate arguments of a fixed shell script), and the wait for such a child with a time
// limit, the global thread control given up meanwhile.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/String.h"
#include "thread/Process.h"

class Event;

// A child that runs with the user and group ids it was made with (and that user's groups);
// ids of -1 cannot be taken, and such a child never gets to run its program.
class BrevProcess : public Process {
public:
    BrevProcess(int uid, int gid, std::vector<gid_t> groups = {});
    ~BrevProcess() override = default;
    // In the child: root's effective id when needed, then the held groups, group and user for
    // good; the child aborts when they cannot be set.
    void initialize() override;
    int uid() const { return uid_; }
    int gid() const { return gid_; }

private:
    int uid_, gid_;
    std::vector<gid_t> groups_;
};

// The child of an installation exit, as the administrator account (ids -1 when that account
// is not known here). It runs "/bin/sh" as "sh" with "-c" and a fixed script that runs its
// positional parameters: the exit's path and each argument reach the exit as one word, and
// none of them is ever read as shell text.
class MusterBrevProcess : public BrevProcess {
public:
    // The administrator account of this cluster's configuration.
    MusterBrevProcess();
    struct Ids {
        int uid = -1, gid = -1;
        std::vector<gid_t> groups;
    };
    static Ids adminIds();
    explicit MusterBrevProcess(Ids ids) : BrevProcess(ids.uid, ids.gid, std::move(ids.groups)) {}
    MusterBrevProcess(int uid, int gid, std::vector<gid_t> groups = {}) : BrevProcess(uid, gid, std::move(groups)) {}
    // The script, and the argument vector execIt runs for an exit and its arguments.
    static const char* const kScript;
    static std::vector<std::string> shellArgs(const std::vector<std::string>& exitArgs);
    // Starts the exit (args[0] its path) with three pipes as Process::openfd does.
    int start(Event* exited, int fds[3], const std::vector<std::string>& args);
    // start, for an installation exit: not run at all without the administrator account here
    // (-ENOENT), and a failure logged for the caller `fn`.
    int startExit(Event* exited, int fds[3], const std::vector<std::string>& args, const char* fn);
    void execIt() override;

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

namespace sqexit {
// Waits for a started child whose standard output and error the caller reads through `out`
// and `err`: reads both together (so that neither stalls the child), keeping at most `cap`
// bytes of each, until both end or `seconds` have passed, then waits for its exit. A child
// still running at the limit is killed (SIGKILL). The global thread control, when the caller
// holds it, is given up for the whole wait. False when the limit was reached. A read that
// fails ends that output; with `readError` given, the errno of a failed read of `out` goes
// there (0 when every read of it succeeded).
bool awaitChild(Process& p, Event& exited, int out, int err, int seconds, std::string& outText,
                std::string& errText, size_t cap = (size_t)-1, int* readError = nullptr);
// Copies an exit's standard error into the log, one entry a line, each after "<label>: ".
void logErrorOutput(const char* label, const std::string& text);
}  // namespace sqexit
