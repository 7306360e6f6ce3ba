#pragma once
// The records of a scheduler daemon's job history file, as the tests read them back.
#include <functional>
#include <string>

class Job;

namespace brevtest {

// Calls `fn` with the job of each record of the history file at `path`, in order (at most
// `limit` records; each job is disposed of after the call); stops at the first record that
// cannot be read.
void forEachHistoryJob(const std::string& path, const std::function<void(Job*)>& fn, int limit = 10);

}  // namespace brevtest
