#pragma once
// Clusters for the tests and the benchmark of scale-across steps: the real scheduler daemon of
// the main cluster alpha on a1 (its central manager a fake), and the remote clusters (beta,
// gamma, and for the benchmark delta) played by this process: their inbound hosts take the
// distributing copies (FakeInbound), their central managers send LocalResources over TLS with
// their clusters' keys from their configured addresses, and their machines are fake execution
// daemons that record the start orders they get.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/HierarchicalCommunique.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/SslFileDesc.h"
#include "wire/StepMessages.h"

namespace sqtest {
namespace sa {

namespace bw = brev::wire;

inline constexpr const char* kA1 = "127.0.6.1";
inline constexpr const char* kAcm = "127.0.6.2";
inline constexpr int kDispatch = 1767000000;

// A start order as a fake execution daemon got it: where, the tree's destinations and the
// order's buffers.
struct SeenOrder {
    std::string at;
    std::vector<std::string> destinations;
    std::string jobMap, credMap;
    bool hasJobMap = false, hasCredMap = false;
};

class OrderLog {
public:
    void attach(brevtest::FakePeer& p, const std::string& at) {
        onHierarchical(p, [this, at](HierarchicalCommunique& hc) {
            auto* o = dynamic_cast<JobStartOrder*>(hc.data());
            if (!o) return;
            SeenOrder s;
            s.at = at;
            for (const string& d : hc.destinations()) s.destinations.push_back(d.str());
            if (o->scaleAcrossJobMap) s.jobMap = o->scaleAcrossJobMap->str(), s.hasJobMap = true;
            if (o->scaleAcrossCredMap) s.credMap = o->scaleAcrossCredMap->str(), s.hasCredMap = true;
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(s);
        });
    }
    std::vector<SeenOrder> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    bool waitFor(size_t n) {
        return brevtest::waitUntil([&] { return seen().size() >= n; });
    }

private:
    std::mutex mu_;
    std::vector<SeenOrder> seen_;
};

// A remote cluster's central manager as the owning daemon reaches it over TLS: it keeps
// "<number> <step id> <dispatch time>" of each step report (174-179), answered 1, and "180"
// for each reset.
class FakeRemoteCM {
public:
    FakeRemoteCM(const std::string& address, int port, const brevtest::ClusterKeys& keys) {
        std::string error;
        if (sec_.initializeSsl(keys.key, keys.cert, keys.authorized, error) != 0) return;
        fd_ = brevtest::listenOn(address.c_str(), port, nullptr, 16);
        if (fd_ >= 0) accept_ = std::thread([this] { loop(); });
    }
    ~FakeRemoteCM() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (accept_.joinable()) accept_.join();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (std::thread& t : workers_) t.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    bool waitFor(size_t n) {
        return brevtest::waitUntil([&] { return got().size() >= n; });
    }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard<std::mutex> g(mu_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        {
            auto conn = std::make_unique<SslFileDesc>(c);
            std::string error;
            if (sec_.startServer(*conn, 10, error) == 0) {
                conn->setReadTimeout(30);
                BvStream s(conn.get(), false);
                for (;;) {
                    s.decode();
                    if (!s.routeHeader()) break;
                    int number = routeNumber(s.routeWord());
                    std::string seen = std::to_string(number);
                    if (number != transNumber(Trans::RemoteResetCM)) {
                        string step;
                        int dispatchTime = 0;
                        if (!s.route(step) || !s.route(dispatchTime)) break;
                        seen += " " + step.str() + " " + std::to_string(dispatchTime);
                    }
                    s.skiprecord();
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        got_.push_back(seen);
                    }
                    if (number == transNumber(Trans::RemoteResetCM)) continue;
                    s.encode();
                    int one = 1;
                    if (!s.route(one) || !s.endofrecord(TRUE)) break;
                }
            }
            std::lock_guard<std::mutex> g(mu_);
            open_.erase(std::find(open_.begin(), open_.end(), c));
            // The connection closes as it goes out of scope, after it left the list.
        }
    }
    SslSecurity sec_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::vector<std::string> got_;
};

// Alpha's daemon (the main cluster), the configurations and keys of beta and gamma, their
// inbound hosts, central managers and machines.
// The step of a job submitted at a1 (its steps keep the submitting host of makeJob).
inline std::string stepOf(const std::string& job) { return "localhost." + job.substr(job.rfind('.') + 1) + ".0"; }

// One remote cluster: its name, its machines' prefix and network, its configuration and keys,
// its inbound host, its central manager's TLS and the machines its central manager assigns.
struct RemoteCluster {
    std::string name, p, net;
    std::unique_ptr<ScheddSetup> setup;
    std::unique_ptr<brevtest::ClusterKeys> keys;
    std::unique_ptr<FakeInbound> inbound;
    std::unique_ptr<SslSecurity> tls;
    std::unique_ptr<FakeRemoteCM> centralManager;
    std::vector<std::string> machines;
    int port = 0, cmPort = 0;
    // With real central managers: the central manager on <p>cm and its stream port.
    brevtest::Daemon negotiator;
    int negotiatorPort = 0;
    std::string gateway() const { return net + ".1"; }
    std::string cm() const { return net + ".2"; }
    std::string negotiatorLog() const { return brevtest::TestCluster::readFile(setup->cluster.dir() + "/NegotiatorLog"); }
};

struct ScaleAcrossClusters {
    OrderLog orders;  // before the fakes that record into it
    std::unique_ptr<ScheddSetup> a;
    std::unique_ptr<brevtest::ClusterKeys> ka;
    std::vector<std::unique_ptr<RemoteCluster>> remotes;
    std::vector<std::unique_ptr<brevtest::FakePeer>> machines;
    std::mutex mu;
    std::vector<bw::DistributeFailReport> fails;
    int pa = 0;
    brevtest::TempDir files{"scale-across"};
    // Set before start(): every cluster runs its real central manager (alpha's on acm), and
    // beta's and gamma's inbound hosts run their real scheduler daemons; the remote machines
    // are machines of their clusters, reported to their central managers (reportMachines).
    bool realManagers = false;
    bool reportingMachines = false;
    brevtest::Daemon alphaCm;
    int alphaCmPort = 0;
    std::string alphaCmLog() const { return brevtest::TestCluster::readFile(a->cluster.dir() + "/NegotiatorLog"); }

    // Beta and gamma (with `delta`, delta too), each with `perCluster` machines.
    explicit ScaleAcrossClusters(int perCluster = 2, bool delta = false) {
        std::vector<std::tuple<const char*, const char*, const char*>> names = {{"beta", "b", "127.0.7"},
                                                                               {"gamma", "c", "127.0.8"}};
        if (delta) names.push_back({"delta", "d", "127.0.9"});
        for (auto [n, p, net] : names) {
            auto r = std::make_unique<RemoteCluster>();
            r->name = n;
            r->p = p;
            r->net = net;
            for (int i = 0; i < perCluster; i++) r->machines.push_back(std::string(net) + "." + std::to_string(11 + i));
            remotes.push_back(std::move(r));
        }
    }
    RemoteCluster& remote(const std::string& name) {
        for (auto& r : remotes)
            if (r->name == name) return *r;
        return *remotes[0];
    }

    std::string start(int timeout = 300, const char* debug = "D_ALWAYS D_MUSTER D_JOB") {
        signal(SIGPIPE, SIG_IGN);
        pa = brevtest::freePort(kA1);
        a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
        ScheddSetup& s = *a;
        s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
        s.cluster.set("SCHEDD_DEBUG", debug);
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCALE_ACROSS_MAIN", "alpha");
        s.cluster.set("SCALE_ACROSS_TIMEOUT", std::to_string(timeout));
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(pa));
        for (const auto& [k, v] : ka->settings()) s.cluster.set(k, v);
        if (realManagers) {
            alphaCmPort = brevtest::freePort(kAcm);
            managerSettings(s, alphaCmPort, brevtest::freePort(kAcm));
        }
        std::string text = "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCALE_ACROSS = true\n";
        for (auto& r : remotes) {
            r->port = brevtest::freePort(r->gateway().c_str());
            r->cmPort = brevtest::freePort(r->cm().c_str());
            text += "[cluster " + r->name + "]\nINBOUND_HOSTS = " + r->p + "1\nOUTBOUND_HOSTS = " + r->p +
                    "1\nCENTRAL_MANAGER_LIST = " + r->p + "cm\nSCALE_ACROSS = true\nSCHEDD_SSL_PORT = " +
                    std::to_string(r->port) + "\nNEGOTIATOR_SSL_PORT = " + std::to_string(r->cmPort) + "\nADDRESSES = " + r->p + "1=" + r->gateway() + " " + r->p +
                    "cm=" + r->cm() + "\n";
        }
        // The owner hears a step's state from the execution daemons of its machines: with
        // `reportingMachines` the remote machines are machines of alpha's configuration too, so
        // that their status reports are taken from them.
        if (reportingMachines)
            for (auto& r : remotes)
                for (const std::string& m : r->machines) s.cluster.machine(m, m);
        s.cluster.appendText(text);
        s.cluster.write();
        for (auto& r : remotes) {
            r->setup = std::make_unique<ScheddSetup>(clusterLayout(r->p, r->net, false));
            r->keys = std::make_unique<brevtest::ClusterKeys>(r->setup->cluster.dir(), r->name);
            ScheddSetup& rs = *r->setup;
            for (const auto& [k, v] : r->keys->settings()) rs.cluster.set(k, v);
            rs.cluster.set("MULTICLUSTER", "true");
            std::string own = r->p + "1";
            std::string member, alphaManager;
            if (realManagers) {
                r->negotiatorPort = brevtest::freePort(r->cm().c_str());
                managerSettings(rs, r->negotiatorPort, r->cmPort);
                rs.cluster.set("SCALE_ACROSS_MAIN", "alpha");
                rs.cluster.set("SCHEDD_SSL_PORT", std::to_string(r->port));
                rs.cluster.set("SCHEDD_DEBUG", debug);
                rs.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
                for (const std::string& m : r->machines) rs.cluster.machine(m, m);
                // The inbound daemon re-reads the copy's job command file with the real
                // bvuserproxy, whose user phase reads the cluster's configuration as the owner.
                std::string bin = rs.cluster.dir() + "/bin";
                mkdir(bin.c_str(), 0755);
                if (symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), (bin + "/bvuserproxy").c_str()) != 0)
                    return "no bvuserproxy link in " + bin;
                rs.cluster.set("BIN", bin);
                chmod(rs.cluster.dir().c_str(), 0755);
                member = "SCALE_ACROSS = true\n[class small]\nALLOW_SCALE_ACROSS_JOBS = true\n";
                alphaManager = "CENTRAL_MANAGER_LIST = acm\nSCHEDD_SSL_PORT = " + std::to_string(pa) + "\n";
            }
            rs.cluster.appendText("[cluster " + r->name + "]\nINBOUND_HOSTS = " + own + "\nOUTBOUND_HOSTS = " + own +
                                  "\n" + member + "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n" +
                                  alphaManager + "ADDRESSES = a1=" + std::string(kA1) +
                                  (realManagers ? std::string(" acm=") + kAcm : std::string()) + "\n");
            rs.cluster.write();
            std::string why = r->keys->make(rs.cluster.masterFile(), own);
            if (!why.empty()) return why;
            chmod(rs.cluster.configFile().c_str(), 0644);
            chmod(rs.cluster.masterFile().c_str(), 0644);
        }
        std::string why = ka->make(a->cluster.masterFile(), "a1");
        if (!why.empty()) return why;
        brev::setCredentialSocket(brevtest::testMungeSocket());
        int startd = a->exec1->port();
        for (auto& r : remotes) {
            ka->authorize(*r->keys);
            r->keys->authorize(*ka);
            if (!realManagers) {
                r->inbound = std::make_unique<FakeInbound>(r->gateway().c_str(), r->port, r->keys.get());
                r->inbound->centralManager = r->p + "cm";
                r->centralManager = std::make_unique<FakeRemoteCM>(r->cm(), r->cmPort, *r->keys);
            }
            r->tls = std::make_unique<SslSecurity>();
            std::string error;
            if (r->tls->initializeSsl(r->keys->key, r->keys->cert, r->keys->authorized, error) != 0) return error;
            for (const std::string& m : r->machines) {
                machines.push_back(std::make_unique<brevtest::FakePeer>(m.c_str(), startd));
                orders.attach(*machines.back(), m);
            }
        }
        a->cm->on(transNumber(Trans::DistributeFail), [this](int, BvStream& st) {
            bw::DistributeFailReport r;
            bool ok = r.decode(st) != 0;
            st.skiprecord();
            st.encode();
            int one = 1;
            st.route(one);
            st.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (ok) fails.push_back(r);
        });
        if (!realManagers) return restart();
        // Alpha's scheduler daemon first (the members fetch their share from it when they
        // start), then the members, and alpha's central manager last (it asks the members'
        // inbound daemons for their central managers when it starts).
        std::string why2 = restart();
        if (!why2.empty()) return why2;
        for (auto& r : remotes) {
            ScheddSetup& rs = *r->setup;
            if (!r->negotiator.start("Brev_negotiator", {"-f"}, rs.cluster.env(r->p + "cm"),
                                     rs.cluster.dir() + "/negotiator.out") ||
                !brevtest::TestCluster::waitForText(rs.cluster.dir() + "/NegotiatorLog",
                                                    "listening for other clusters on port"))
                return r->name + "'s central manager did not start:\n" + r->negotiatorLog();
            if (!rs.start() || !rs.logHas("Setting job key range") || !rs.listening() ||
                !rs.logHas("listening for other clusters on port"))
                return r->name + "'s scheduler daemon did not start:\n" + rs.logText();
        }
        if (!alphaCm.start("Brev_negotiator", {"-f"}, a->cluster.env("acm"), a->cluster.dir() + "/negotiator.out") ||
            !brevtest::TestCluster::waitForText(a->cluster.dir() + "/NegotiatorLog", "listening for other clusters on port"))
            return "alpha's central manager did not start:\n" + alphaCmLog();
        return "";
    }

    // The settings of a cluster whose central manager is real: its ports, log and round.
    static void managerSettings(ScheddSetup& s, int port, int sslPort) {
        s.cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        s.cluster.set("NEGOTIATOR_SSL_PORT", std::to_string(sslPort));
        s.cluster.set("NEGOTIATOR_LOG", s.cluster.dir() + "/NegotiatorLog");
        s.cluster.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_MUSTER");
        s.cluster.set("NEGOTIATOR_INTERVAL", "1");
        s.cluster.set("MASTER_STREAM_PORT", std::to_string(brevtest::freePort()));
    }

    // With real central managers: each remote machine reports itself idle, with one starter,
    // to its cluster's central manager.
    bool reportMachines() {
        for (auto& r : remotes)
            for (const std::string& m : r->machines) {
                bw::MachineReport report{string(m),
                                         {bw::MachineValue::ofText(25091, string("Idle")), bw::MachineValue::ofNumber(25087, 1)},
                                         {}};
                if (!brevtest::sendTransactionFrom(m.c_str(), r->negotiatorPort, BV_STARTD, BV_NEGOTIATOR,
                                                   transNumber(Trans::StartdInfo),
                                                   [&](BvStream& s) { return report.encode(s) != 0; }))
                    return false;
            }
        return true;
    }

    std::string restart() {
        // The log keeps the lines of the daemon's earlier runs: this run's are those past them.
        const std::string tlsLine = "TLS between clusters is set up for cluster alpha",
                          listenLine = "listening for other clusters on port";
        std::string before = a->logText();
        int tlsBefore = brevtest::countOf(before, tlsLine), listenBefore = brevtest::countOf(before, listenLine);
        bool up = realManagers ? a->start() && a->logHas("Setting job key range") && a->listening() : a->start() && a->started();
        if (!up) return "alpha's scheduler daemon did not start:\n" + a->logText();
        if (!brevtest::waitForCount(a->log, tlsLine, tlsBefore + 1)) return "no TLS:\n" + a->logText();
        // The listener for other clusters comes up after the daemon's stream listener.
        if (!brevtest::waitForCount(a->log, listenLine, listenBefore + 1))
            return "alpha does not listen for other clusters:\n" + a->logText();
        return "";
    }

    size_t failCount() {
        std::lock_guard<std::mutex> g(mu);
        return fails.size();
    }

    // A scale-across job of one step submitted at a1 by `owner` with the job command file
    // `jcfText`; its id.
    std::string submit(const std::string& owner = "nobody", const std::string& jcfText = "# @ queue\n") {
        std::string exe = files.path() + "/exe", jcf = files.path() + "/jcf";
        std::ofstream(exe) << "#!/bin/sh\n";
        std::ofstream(jcf) << jcfText;
        bool real = realManagers;
        return submitWithFiles(*a, owner, exe, jcf, 0, true, [owner, real](Job* j) {
            auto* ci = new ClusterInfo;
            ci->submittingCluster = "alpha";
            ci->submittingUser = string(owner);
            ci->submittingScheddHost = "a1";
            j->clusterInfo(ci);
            j->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
            j->firstStep()->stepVars()->clusterOption = "scale_across";
            // Where other clusters take the copy, the step is named after the job, as a
            // submitted job's steps are.
            if (real) j->firstStep()->createId();
        });
    }

    // A request from alpha's central manager; its one-int answer (-99 when none).
    int fromCm(Trans t, const std::function<bool(BvStream&)>& body) {
        int answer = -99;
        sendFrom(kAcm, a->port, BV_NEGOTIATOR, transNumber(t), body,
                 [&](BvStream& s) { return s.route(answer) != 0; });
        return answer;
    }
    int distribute(const std::string& job, const std::vector<std::string>& clusters) {
        bw::DistributeJobRequest r;
        r.jobId = string(job);
        for (const std::string& n : clusters) r.clusters.push_back(string(n));
        return fromCm(Trans::DistributeJobCmd, [&](BvStream& s) { return r.encode(s) != 0; });
    }
    int jobMap(const std::string& job, const std::string& cluster) {
        bw::SendJobMapRequest r{string(cluster), string(job), 1, string("JM-" + cluster), 1, string("CM-" + cluster)};
        return fromCm(Trans::SendJobMapCmd, [&](BvStream& s) { return r.encode(s) != 0; });
    }

    // The step as a central manager sends it: the job's step with its master task on
    // `master`, the scale-across flag, the dispatch time and the given machines.
    static Step* step(const std::string& job, int dispatchTime, const std::vector<std::string>& on,
                      const char* master = nullptr) {
        int n = std::stoi(job.substr(job.rfind('.') + 1));
        Job* j = makeJob(n, "nobody");
        Step* st = j->firstStep();
        st->get_ref("test");
        j->rel_ref("test");
        st->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
        st->dispatchTime = dispatchTime;
        for (const std::string& m : on)
            st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m.c_str())), new Status(Status::STATE_PENDING));
        if (master) {
            // The master task's instance runs on the master machine.
            auto* ti = new TaskInstance();
            ti->machineName = master;
            st->masterTask()->addInstance(ti);
        }
        return st;
    }

    int dispatch(const std::string& job, const std::vector<std::string>& clusters, const char* master = nullptr) {
        Step* st = step(job, kDispatch, {}, master);
        bw::ScaleAcrossDispatchRequest r;
        r.stepId = string(stepOf(job));
        for (const std::string& n : clusters) r.clusters.push_back(string(n));
        r.step = st;
        int answer = fromCm(Trans::ScaleAcrossDispatch, [&](BvStream& s) { return r.encode(s) != 0; });
        st->rel_ref("test");
        return answer;
    }

    // LocalResources over TLS from `from` with the keys of `tls`; the answer, -100 when none.
    int resources(const std::string& from, SslSecurity& tls, const std::string& job, const std::string& cluster,
                  int dispatchTime, const std::vector<std::string>& on, bool corrupt = false) {
        int ack = -100;
        int fd = brev::connectInetFd(kA1, pa, false, 5, from.c_str());
        if (fd < 0) return ack;
        auto conn = std::make_unique<SslFileDesc>(fd);
        std::string error;
        if (tls.startClient(*conn, "test:a1:" + from, "alpha", 5, error) != 0) return ack;
        conn->setReadTimeout(30);
        BvStream s(conn.get(), false);
        s.encode();
        s.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, transNumber(Trans::LocalResourcesTx)));
        Step* st = step(job, dispatchTime, on);
        bw::LocalResourcesRequest r{string(stepOf(job)), string(cluster), dispatchTime, st};
        bool sent = s.routeHeader();
        if (sent && corrupt) {
            // A step whose first field holds an element of no type.
            int tag = BV_TYPE_STEP, form = 0, id = BV_STEP_ID, badTag = 9999;
            sent = s.route(r.stepId) && s.route(r.cluster) && s.route(r.dispatchTime) && s.route(tag) && s.route(form) &&
                   s.route(id) && s.route(badTag);
        } else if (sent) {
            s.setRouteWord(bw::kLocalResourcesRoute);
            sent = r.encode(s) != 0;
        }
        sent = sent && s.endofrecord(TRUE);
        st->rel_ref("test");
        s.decode();
        int got = 0;
        if (sent && s.route(got)) ack = got;
        return ack;
    }
    // LocalResources of a remote cluster from its central manager: its machines.
    int from(const std::string& cluster, const std::string& job, int dt = kDispatch) {
        RemoteCluster& r = remote(cluster);
        return resources(r.cm(), *r.tls, job, cluster, dt, r.machines);
    }
    int fromBeta(const std::string& job, int dt = kDispatch) { return from("beta", job, dt); }
    int fromGamma(const std::string& job, int dt = kDispatch) { return from("gamma", job, dt); }
};

// The job with its clusters and their buffers, as every test below starts.
inline std::string distributedJob(ScaleAcrossClusters& t, const std::vector<std::string>& maps = {"beta", "gamma"},
                                  const std::vector<std::string>& clusters = {"beta", "gamma"}) {
    std::string job = t.submit();
    if (job.empty()) return "";
    if (t.distribute(job, clusters) != 0) return "";
    for (const std::string& c : maps)
        if (t.jobMap(job, c) != 1) return "";
    return job;
}

}  // namespace sa
}  // namespace sqtest
