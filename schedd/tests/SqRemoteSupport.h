#pragma once
// Two clusters for the tests and the benchmark of commands from another cluster: beta, whose
// real scheduler daemon runs on its gateway b1 (127.0.7.1) beside a fake central manager, and
// alpha, whose gateway a1 (127.0.6.1) is played by the caller: it sends ScheddRemoteCmd over
// TLS with alpha's keys (send) and takes the answers that come back as RemoteReturn on a TLS
// listener of its own (AlphaGatewayListener).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "config/RemoteCmd.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "wire/SslFileDesc.h"

namespace sqtest {

constexpr const char* kA1 = "127.0.6.1";
constexpr const char* kA2 = "127.0.6.4";
constexpr const char* kB1 = "127.0.7.1";
constexpr const char* kB2 = "127.0.7.4";
constexpr int kRemotePort = 4242;  // where alpha's command process waits


// Alpha's gateway as far as beta sees it: a TLS listener that takes RemoteReturn (136) and
// keeps each answer. When `centralManager` is set, it plays alpha's central manager too: it
// answers RemoteCMContact (226) with that name and takes RemoteResetCM (180). It counts the
// requests of each number it took. With `answersJobFetch` it plays alpha's scheduler daemon for
// another cluster's central manager: RemoteSendAllJobs (181) gets an empty job list,
// RemoteEnableNegotiatorQueue (182) an acknowledgement, LocalResources (109) is accepted.
class AlphaGatewayListener {
public:
    // On a1 (or another gateway's `address`, with that cluster's keys).
    AlphaGatewayListener(const std::string& key, const std::string& cert, const std::string& authorized, int port,
                         const char* address = kA1);
    ~AlphaGatewayListener();
    bool ready() const { return ok_ && fd_ >= 0; }
    // Waits for the n-th answer (1-based); null when none came in time.
    ReturnData* answer(size_t n, int seconds = 60);
    size_t count();
    // The requests of a number taken so far, and a wait until there are n of them.
    int requests(Trans t);
    bool waitForRequests(Trans t, int n, int seconds = 30);
    std::string centralManager;
    bool answersJobFetch = false;
    // The cluster named by the last RemoteSendAllJobs; "<cluster> <step> <dispatch time>" of
    // the last LocalResources.
    std::string fetchedFor();
    std::string resourcesFor();

private:
    void loop();
    void serve(int c);
    SslSecurity sec_;
    bool ok_ = false;
    int port_, fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ReturnData*> answers_;
    std::map<int, int> requests_;
    std::string fetchedFor_, resourcesFor_;
};

// The ordinary user (of both clusters, one machine) alpha's commands come from, made on first
// use; empty when it cannot be made.
std::string remoteUser();
// A command of alpha for beta: the parameters of a command for jobs or a query, from a2 and
// through a1, waiting at kRemotePort.
QueryParms* remoteCommand(int kind, int origCmd = -1, const std::string& user = remoteUser());

struct RemoteClusters {
    std::unique_ptr<ScheddSetup> beta, alpha;  // alpha's setup only holds its configuration
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<AlphaGatewayListener> a1;
    std::unique_ptr<SslSecurity> alphaTls;
    int betaSsl = 0;
    std::string bin;  // beta's BIN directory
    // Called before beta's configuration is written (its BIN directory made): settings of
    // beta's cluster-wide part, more machine lines.
    std::function<void(ScheddSetup& beta)> configureBeta;
    // The same for alpha's configuration (written again after it).
    std::function<void(ScheddSetup& alpha)> configureAlpha;
    // Alpha's central manager runs on a1 (beta's configuration says so, with a1's TLS port as
    // alpha's NEGOTIATOR_SSL_PORT), played by a1's listener.
    bool alphaCentralManager = false;
    int alphaSsl = 0;

    // Writes both configurations and keys and starts beta's daemon, and with `realAlpha`
    // alpha's on a1 too (else a1's listener is this process's); "" when they run, else why
    // not. `extra` is more configuration text for beta.
    std::string start(const std::string& extra = "", bool realAlpha = false);
    // ScheddRemoteCmd from alpha's gateway with the parameters (taken: released here); the
    // acknowledgement, or -100 when none was read. `raw` writes something else instead.
    int send(CmdParms* parms, const std::function<bool(BvStream&)>& raw = nullptr);
    // One request of `number` from a1 (as the daemon kind `sender`) to beta's TLS listener:
    // `body` writes it, `reply` (when given) reads the answer. True when both went through.
    bool sendFromAlpha(Trans number, int sender, const std::function<bool(BvStream&)>& body,
                       const std::function<bool(BvStream&)>& reply = nullptr);
};

}  // namespace sqtest
