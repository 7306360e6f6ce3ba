// The scheduler daemon's benchmark cluster: munge credentials, a stand-in for the central
// manager and the resource manager that answer what the daemon asks of them at start, and the
// configuration (spool, log, ports, the three machines on loopback addresses). The caller adds
// its own keywords and machines, writes the configuration (cluster.write()), stores its jobs
// in `spool` and starts the daemon.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"

struct ScheddBench {
    // First: the cluster's environment names the credential service started here.
    struct Credentials {
        Credentials() {
            brevtest::startTestCredentials();
            brev::setCredentialSocket(brevtest::testMungeSocket());
        }
    } credentials;
    brevtest::TestCluster cluster;
    brevtest::FakePeer cm{"127.0.0.2"}, rm{"127.0.0.3"};
    brevtest::Daemon schedd;
    int port = 0;
    std::string spool;

    ScheddBench() {
        cm.on(19, [](int, BvStream& s) {
            brev::wire::ScheddReport().decode(s);
            s.encode();
            brev::wire::ScheddReportAnswer{0}.encode(s);
            s.endofrecord(TRUE);
        });
        rm.on(22, [](int, BvStream& s) {
            s.encode();
            brev::wire::JobKeyRange{0x10000}.encode(s);
            s.endofrecord(TRUE);
        });
        rm.on(19, [](int, BvStream& s) { brev::wire::ScheddReport().decode(s); });
        port = brevtest::freePort("127.0.0.1");
        spool = cluster.dir() + "/spool";
        mkdir(spool.c_str(), 0755);
        cluster.set("SPOOL", spool);
        cluster.set("LOG", cluster.dir());
        cluster.set("SCHEDD_LOG", cluster.dir() + "/SchedLog");
        cluster.set("SCHEDD_DEBUG", "D_ALWAYS");
        cluster.set("CENTRAL_MANAGER_LIST", "cm");
        cluster.set("RESOURCE_MGR_LIST", "rm");
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STATUS_PORT", std::to_string(brevtest::freePort("127.0.0.1")));
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm.port()));
        cluster.set("RESOURCE_MGR_STREAM_PORT", std::to_string(rm.port()));
        cluster.machine("localhost", "127.0.0.1");
        cluster.machine("cm", "127.0.0.2");
        cluster.machine("rm", "127.0.0.3");
    }

    // Starts the daemon and waits until it has its job-key range; false (logged as `who`
    // with the daemon's log) when it did not come up.
    bool start(const char* who) {
        if (schedd.start("Brev_schedd", {"-f"}, cluster.env("localhost"), cluster.dir() + "/stdout") &&
            brevtest::TestCluster::waitForText(cluster.dir() + "/SchedLog", "Setting job key range", 30))
            return true;
        fprintf(stderr, "%s: the scheduler daemon did not start:\n%s\n", who,
                brevtest::TestCluster::readFile(cluster.dir() + "/SchedLog").c_str());
        return false;
    }
};
