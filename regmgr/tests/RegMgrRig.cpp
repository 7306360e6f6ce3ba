#include "RegMgrRig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model/BvAdapter.h"
#include "model/BvAdapterHeartbeat.h"
#include "model/Machine.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"

namespace rgtest {

FakeStartd::FakeStartd(const char* address) : peer(address) {
    peer.on(190, [this](BvStream& s) {
        auto* h = new BvAdapterHeartbeat();
        h->get_ref("test");
        if (h->routeFastPath(s)) {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (auto& p : h->pairs) pairs.push_back({p.first.c_str(), p.second.c_str()});
            std::lock_guard<std::mutex> g(mu);
            maps.push_back(pairs);
            settings.push_back({h->port, h->interval});
        }
        h->rel_ref("test");
        s.encode();
        int ack = 0;
        s.route(ack);
        s.endofrecord(TRUE);
    });
}

std::vector<std::pair<std::string, std::string>> FakeStartd::lastMap() {
    std::lock_guard<std::mutex> g(mu);
    return maps.empty() ? std::vector<std::pair<std::string, std::string>>() : maps.back();
}

FakeManager::FakeManager(const char* address) : peer(address) {
    peer.on(206, [this](BvStream& s) {
        brev::wire::HeartbeatStatusReport r;
        int n = -1;
        if (r.decode(s))
            n = r.read([](const string&, BvStream& in) {
                BvMachine* m = new BvMachine();
                m->get_ref("test");
                int ok = in.route(*static_cast<Element*>(m));
                m->rel_ref("test");
                return ok;
            });
        {
            std::lock_guard<std::mutex> g(mu);
            counts.push_back(n);
            words.push_back(s.routeWord());
        }
        s.encode();
        int ack = 1;
        s.route(ack);
        s.endofrecord(TRUE);
    });
    peer.on(189, [this](BvStream& s) {
        brev::wire::RegionManagerNotice n;
        std::string region = n.decode(s) ? n.region.c_str() : "?";
        std::lock_guard<std::mutex> g(mu);
        regions.push_back(region);
        order.push_back(189);
    });
    peer.on(208, [this](BvStream&) {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(208);
    });
}

std::vector<int> FakeManager::arrivals() {
    std::lock_guard<std::mutex> g(mu);
    return order;
}

RegMgrRig::RegMgrRig(int interval, int retries, int updateInterval) {
    port = brevtest::freePort();
    hbPort = brevtest::freePort();
    mkdir((tc.dir() + "/mail").c_str(), 0755);
    {
        std::ofstream m(tc.dir() + "/mail.sh");
        m << "#!/bin/sh\nf=$(mktemp " << tc.dir() << "/mail/m.XXXXXX)\n{ echo \"ARGS: $*\"; cat; } > \"$f.tmp\"\n"
          << "mv \"$f.tmp\" \"$f.mail\"\nrm -f \"$f\"\n";
    }
    chmod((tc.dir() + "/mail.sh").c_str(), 0755);
    write(interval, retries, updateInterval);
}

void RegMgrRig::write(int interval, int retries, int updateInterval) {
    tc.set("CENTRAL_MANAGER_LIST", "cm1");
    tc.set("RESOURCE_MGR_LIST", "rm1 rm2");
    tc.set("BREV_ADMIN", "root");
    tc.set("MAIL", tc.dir() + "/mail.sh");
    tc.set("LOG", tc.dir());
    tc.set("COMM", tc.dir());
    tc.set("SPOOL", tc.dir());
    tc.set("EXECUTE", tc.dir());
    tc.set("REGION_MGR_LOG", log());
    tc.set("REGM_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB D_TRANSACTION");
    tc.set("MASTER_STREAM_PORT", std::to_string(master.port()));
    tc.set("ADAPTER_HEARTBEAT_PORT", std::to_string(hbPort));
    tc.set("ADAPTER_HEARTBEAT_INTERVAL", std::to_string(interval));
    tc.set("ADAPTER_HEARTBEAT_RETRIES", std::to_string(retries));
    tc.set("MACHINE_UPDATE_INTERVAL", std::to_string(updateInterval));
    tc.machine("rg1", "127.0.0.1",
               {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(port), "ADAPTER_STANZAS = rg_lo rg_b"});
    tc.machine("node2", "127.0.0.2", {"REGION = r1", "STARTD_STREAM_PORT = " + std::to_string(node2.peer.port())});
    tc.machine("node3", "127.0.0.3", {"REGION = r1", "STARTD_STREAM_PORT = " + std::to_string(node3.peer.port())});
    tc.machine("cm1", "127.0.0.4", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.peer.port())});
    tc.machine("rm1", "127.0.0.5", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rm1.peer.port())});
    tc.machine("rm2", "127.0.0.6", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rm2.peer.port())});
    tc.machine("other", "127.0.0.7");
    tc.write();
    std::ofstream(tc.configFile(), std::ios::app)
        << "\n[region r1]\nREGION_MGR_LIST = rg1\n"
        << "\n[adapter rg_lo]\nINTERFACE_NAME = lo\nINTERFACE_ADDRESS = 127.0.0.1\nINTERFACE_NETMASK = 255.0.0.0\n"
        << "\n[adapter rg_b]\nINTERFACE_NAME = lo\nINTERFACE_ADDRESS = 127.0.0.50\nINTERFACE_NETMASK = 255.0.0.0\n";
}

namespace {
// Whether a datagram socket of this network namespace is bound to the port (/proc/net/udp).
bool udpPortBound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address ...": the local address is "ADDR:PORT" in hex.
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        size_t colon = local.find(':');
        if (colon != std::string::npos && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
    return false;
}
}  // namespace

bool RegMgrRig::start() {
    if (!daemon_.start("Brev_region_mgr", {"-f"}, tc.env("rg1"), tc.dir() + "/regmgr.out")) return false;
    // The daemon serves its stream port while its heartbeat thread may still be opening the
    // heartbeat port, and a heartbeat sent before that is lost, as any datagram to a closed port.
    return brevtest::waitUntil(
        [&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr && udpPortBound(hbPort);
        },
        std::chrono::seconds(30));
}

int RegMgrRig::logCount(const std::string& text) const { return brevtest::TestCluster::countOf(log(), text); }

bool RegMgrRig::waitLog(const std::string& text, int times, int seconds) const {
    return brevtest::TestCluster::waitForCount(log(), text, times, seconds);
}

std::vector<std::string> RegMgrRig::mails() const {
    std::vector<std::string> out;
    if (DIR* d = opendir((tc.dir() + "/mail").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.substr(n.size() - 5) == ".mail")
                out.push_back(brevtest::TestCluster::readFile(tc.dir() + "/mail/" + n));
        }
        closedir(d);
    }
    return out;
}

bool RegMgrRig::sendAdapters(const char* from, const std::string& machine, const std::vector<Iface>& ifs) {
    BvMachine* m = new BvMachine(string(machine.c_str()));
    m->get_ref("test");
    auto make = [](const Iface& i, int kind) {
        auto* a = new BvAdapter();
        a->get_ref("test");
        a->setAdapterName(string(i.name.c_str()));
        a->setInterfaceName(string(i.name.c_str()));
        a->setInterfaceAddress(string(i.address.c_str()));
        a->setInterfaceNetmask(string(i.netmask.c_str()));
        a->setKind(kind);
        return a;
    };
    std::vector<BvAdapter*> list;
    for (const Iface& i : ifs) {
        if (i.members.empty()) {
            list.push_back(make(i, BV_TYPE_ADAPTER));
            continue;
        }
        BvAdapter* agg = make(i, BV_TYPE_AGGREGATE_ADAPTER);
        for (const Iface& mi : i.members) agg->addMember(make(mi, BV_TYPE_SWITCH_ADAPTER));
        list.push_back(agg);
    }
    m->setAdapters(list);
    brev::wire::AdapterReport r;
    bool ok = r.fill(m, BV_REGION_MGR) != 0;
    m->rel_ref("test");
    return ok && brevtest::sendTransactionFrom(from, port, BV_STARTD, BV_REGION_MGR, 120,
                                               [&](BvStream& s) { return r.encode(s) != 0; });
}

bool RegMgrRig::send201(const char* from) {
    return brevtest::sendTransactionFrom(from, port, BV_STARTD, BV_REGION_MGR, 201, nullptr);
}

bool RegMgrRig::datagram(const char* from, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons((uint16_t)hbPort);
    bool ok = bind(fd, (sockaddr*)&src, sizeof src) == 0 &&
              sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&dst, sizeof dst) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

std::string RegMgrRig::dump() {
    const std::string banner = "~*~*~*~*~*~*~*~*~*~ SIGUSR2";
    int before = logCount(banner);
    kill(pid(), SIGUSR2);
    if (!waitLog(banner, before + 2)) return std::string();
    std::string all = brevtest::TestCluster::readFile(log());
    size_t at = 0;
    for (int i = 0; i <= before; ++i) at = all.find(banner, i ? at + 1 : 0);
    size_t end = all.find(banner, at + 1);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace rgtest
