#pragma once
// What a step record asks of the code that drives it. The record is the lowest part of the
// steps: the starter table lists it, and the transactions, job control, limits, preemption
// and checkpoints work on it. Where the record itself needs the table (its starters, its
// place in the list), it calls it through this interface, which the starter table
// implements; the daemon hands it to the records with its services (StartdServices::steps).
#include <string>

class StartdStep;

namespace startd {

class StepTable {
public:
    virtual ~StepTable() = default;
    // The listed step of this id with a reference on its job (StarterTable::release gives it
    // back), or null.
    virtual StartdStep* getEntry(const std::string& stepId) = 0;
    // The step leaves the list.
    virtual void removeEntry(StartdStep* step) = 0;
    // A preempted step's starters leave the counts in use, and come back when it resumes.
    virtual void preemptEntry(StartdStep* step) = 0;
    virtual void unpreemptEntry(StartdStep* step) = 0;
    // The pid of an idle prestarted starter, taken for the step, or 0.
    virtual int getAvailableStarterProcess() = 0;
    // A starter of the step was started: its sockets are the step's, and the shutdown waits
    // for it (incrShutdownActiveCount); it ended (decrShutdownActiveCount).
    virtual void noteStarterStep(int pid, const std::string& stepId) = 0;
    virtual void incrShutdownActiveCount() = 0;
    virtual void decrShutdownActiveCount() = 0;
    // What a starter's end does (its pid and wait status), for the starters the record spawns.
    virtual void reaper(int pid, int status) = 0;
    // The step leaves the checkpoint-limit queues.
    virtual void stopCkptTimers(StartdStep* step) = 0;
    // Every step's network tables to the log.
    virtual void displayNetworkTables() = 0;
};

}  // namespace startd
