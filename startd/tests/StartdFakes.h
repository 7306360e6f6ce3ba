#pragma once
// Fakes for the execution daemon's tests: a fake daemon on a loopback address (the shared test
// peer, with handlers that take only the stream), and the pieces every fake starter needs.
#include <functional>
#include <string>
#include <vector>

#include "model/Status.h"
#include "tests/support/FakePeer.h"

class BvStream;
class Job;
class Step;

namespace startdtest {

// What a fake starter sends the execution daemon on its Unix socket: one transaction (the
// batch closed by the end-of-batch marker), and a step's status (63) with `code` for node1.
bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply);
bool sendStatus(const std::string& comm, Step* step, Status::state_code code);

// The arguments of this process (a test program that is run as the starter).
std::vector<std::string> selfArgs();
// The step (-s) and the communication directory (-c) of a starter's command line.
void starterArgs(const std::vector<std::string>& args, std::string& stepId, std::string& comm);
// The starter's own Unix socket in `comm`, on which the daemon sends it orders; its path in `path`.
int listenStarterSocket(const std::string& comm, std::string& path);
// Asks the daemon for the step (88) as a starter does; the job (one reference held), or null.
Job* askForStep(const std::string& comm, const std::string& stepId);

class FakeDaemon : public brevtest::FakePeer {
public:
    using Handler = std::function<void(BvStream& s)>;
    explicit FakeDaemon(const char* address = "127.0.0.1") : FakePeer(address, 0) {}
    void on(int number, Handler h) {
        FakePeer::on(number, [h = std::move(h)](int, BvStream& s) { h(s); });
    }
};

}  // namespace startdtest
