#pragma once
// The step's tracker program: run as the job's owner, with the step, its state and its
// completion code as arguments, its error output copied into the daemon's log.
#include <vector>

#include "core/String.h"
#include "thread/Process.h"

class ScheddStep;

// The tracker's child: takes the owner's identity before the program runs; an owner who
// has no account here (ids -1) never gets the program run.
class TrackerProcess : public Process {
public:
    explicit TrackerProcess(const string& user);
    ~TrackerProcess() override = default;
    void initialize() override;
    void exec_failure() override;
    int uid() const { return _uid; }
    int gid() const { return _gid; }

private:
    string _user;
    int _uid = -1, _gid = -1;
};

class SqTracker {
public:
    // Starts the tracker thread for the step's new state (nothing when the step names none).
    static void invokeTracker(ScheddStep* step, int state);
    static void trackerThread(void* record);
    // Runs the tracker and waits for it (the tracker thread's work).
    static void trackerProcess(ScheddStep* step, int state);
    // The tracker's argument vector: program, step, argument, state name, completion code.
    static std::vector<string> trackerArgs(ScheddStep* step, int state);

    // The Globus log line of a state change, when the step asks for one.
    static void writeGlobusLogFile(ScheddStep* step, int state);
    static int globusStateClass(int state);
};
