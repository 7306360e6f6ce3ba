// A real Brev_schedd for the benchmarks: a temporary directory with its configuration, small
// stand-ins for the central manager and the resource manager (tests/support's fake peers) on
// loopback addresses, and a job queue filled before the daemon starts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "daemon/JobQueue.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"

struct BenchSchedd {
    brevtest::TestCluster cluster;
    brevtest::FakePeer cm{"127.0.0.2"}, rm{"127.0.0.3"};
    brevtest::Daemon schedd;
    int port = 0;
    std::string spool;

    BenchSchedd() {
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
        cluster.write();
    }

    // Fills the job queue and starts the daemon; false (with its log on stderr, under the
    // benchmark's name) when it did not come up.
    bool start(const char* bench, const std::function<void(JobQueue&)>& fill) {
        {
            JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
            fill(q);
        }
        if (schedd.start("Brev_schedd", {"-f"}, cluster.env("localhost"), cluster.dir() + "/stdout") &&
            brevtest::TestCluster::waitForText(cluster.dir() + "/SchedLog", "Setting job key range", 120))
            return true;
        fprintf(stderr, "%s: the scheduler daemon did not start:\n%s\n", bench,
                brevtest::TestCluster::readFile(cluster.dir() + "/SchedLog").c_str());
        return false;
    }
};
