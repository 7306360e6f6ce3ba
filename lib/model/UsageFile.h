#pragma once
// A step's usage file: its dispatch usage (the starter's and the job's totals and the
// accounting events) kept in "job_usage.<step id>" in a directory (the execute directory),
// so that the usage of a step survives a restart of the daemon.
#include "core/String.h"

class DispatchUsage;

class UsageFile {
public:
    // The file of `usage` (not owned) in `directory`.
    UsageFile(const string& directory, DispatchUsage* usage);

    // Forms the path "<directory>/job_usage.<step id>" and returns it. A step identifier that
    // cannot name a file (empty, "." or "..", or holding '/') gives an empty path, on which
    // every operation fails.
    const string& fileName(const string& stepId);
    // Reads the saved usage into the dispatch usage: 0 read, -1 absent or unreadable.
    int fileRead();
    // Rewrites the file from the dispatch usage (a new file under a temporary name, then
    // renamed, so that a reader never sees half a file): 0 written, -1 failed.
    int fileWrite();
    // 1 when the file exists.
    int fileExists() const;
    // 0 when removed (or already absent).
    int remove();

    string path;

private:
    string _directory;
    DispatchUsage* _usage;
};
