#pragma once
// The pieces every fake starter of the execution daemon's tests needs: a test program that the
// daemon runs as its starter (in a helper role, see TestRole.h) talks to the daemon with these.
#include <functional>
#include <string>
#include <vector>

#include "model/Status.h"

class BvStream;
class Job;
class Step;

namespace brevtest {

// Gives a serial step its one node with the master task, which runs `executable` with `args`
// on `machine`.
void addMasterTask(Step* step, const std::string& executable, const std::string& args, const char* machine);

// What a fake starter sends the execution daemon on its Unix socket: one transaction (the
// batch closed by the end-of-batch marker), and a step's status (63) with `code` for node1
// (for this machine when the step has no node1). A socket not yet listening is tried again
// for up to 10 s.
bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply);
bool sendStatus(const std::string& comm, Step* step, Status::state_code code);

// The step (-s) and the communication directory (-c) of a starter's command line.
void starterArgs(const std::vector<std::string>& args, std::string& stepId, std::string& comm);
// The starter's own Unix socket in `comm`, on which the daemon sends it orders; its path in `path`.
int listenStarterSocket(const std::string& comm, std::string& path);
// Asks the daemon for the step (88) as a starter does; the job (one reference held), or null.
Job* askForStep(const std::string& comm, const std::string& stepId);

}  // namespace brevtest
