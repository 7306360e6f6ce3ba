/*
 * Makes adapter records for a machine, either from the stanzas its configuration names or, when it
 * names none, from the IPv4 interfaces of the running host. adaptersOf makes that choice and gives
 * each record its state through interfaceState. Its records carry one reference for the caller:
 * buildLocalAdapters hands the list to the machine record, while getListOfDownInterfaces copies
 * out what it needs and releases them.
 */
#include "config/BvAdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "config/BvCluster.h"
#include "core/KernelPath.h"
#include "core/Log.h"
#include "model/BvAdapter.h"
#include "model/Machine.h"

namespace BvAdapterConfig {

namespace {

string dotted(const sockaddr* sa) {
    // The buffer starts empty, so a null address or one of another family gives an empty string.
    char buf[INET_ADDRSTRLEN] = "";
    if (sa && sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return string(buf);
}

// An empty or unknown word counts as a plain adapter, so a mistyped type is not reported here.
int kindOf(const string& word) {
    if (word == "switch") return BV_TYPE_SWITCH_ADAPTER;
    if (word == "aggregate") return BV_TYPE_AGGREGATE_ADAPTER;
    return BV_TYPE_ADAPTER;
}

BvAdapter* fromStanza(BvConfig* s, int kind) {
    auto* a = new BvAdapter();
    a->get_ref("BvAdapterConfig");
    string name = s->value("ADAPTER_NAME");
    a->setAdapterName(name.empty() ? s->name() : name);
    a->setInterfaceName(s->value("INTERFACE_NAME"));
    a->setInterfaceAddress(s->value("INTERFACE_ADDRESS"));
    a->setInterfaceNetmask(s->value("INTERFACE_NETMASK"));
    a->setNetworkType(s->value("NETWORK_TYPE"));
    a->setKind(kind);
    // A switch adapter's or an aggregate's network, id and windows.
    string net = s->value("NETWORK_ID");
    // Base 0 reads a "0x" prefix as hexadecimal and a leading zero as octal: "0x10" is 16 and
    // "010" is 8. An unset keyword leaves the record's own default.
    if (!net.empty()) a->networkId = std::strtoull(net.c_str(), nullptr, 0);
    string id = s->value("ADAPTER_ID");
    if (!id.empty()) a->adapterId = (int)std::strtol(id.c_str(), nullptr, 0);
    string w = s->value("ADAPTER_WINDOWS");
    // Held within 0 to 65536: "70000" gives 65536, while "-3" and text without digits give 0.
    if (!w.empty()) a->windowCount = std::max(0, std::min(65536, (int)std::strtol(w.c_str(), nullptr, 10)));
    int st = a->interfaceName().empty() ? AdapterStatus::READY : interfaceState(a->interfaceName());
    a->setAdapterConfigStateValue(st);
    a->setAdapterConnectionStateValue(st);
    return a;
}

}  // namespace

int interfaceState(const string& interfaceName) {
    // The name becomes one component of the path below, so a name that would lead out of that
    // directory is not looked up and counts as READY.
    if (interfaceName.empty() || interfaceName.find('/') >= 0 || interfaceName == ".." ||
        interfaceName == ".")
        return AdapterStatus::READY;
    std::ifstream f(brev::kernelPath(string::format("/sys/class/net/%s/operstate", interfaceName.c_str())).c_str());
    std::string state;
    // Reading a word drops the newline of the file. A state such as "unknown", which some working
    // drivers report, stays READY.
    if (!(f >> state)) return AdapterStatus::READY;
    if (state == "down" || state == "lowerlayerdown" || state == "notpresent") return AdapterStatus::ErrDown;
    return AdapterStatus::READY;
}

// Appends to out without clearing it. A result of -1 can come with a partly filled list, whose
// references the caller still has to release.
int adaptersOf(BvCluster* c, const string& machineName, std::vector<BvAdapter*>& out) {
    int rc = 0;
    BvMachineStanza* m = c ? c->machine(machineName) : nullptr;
    std::vector<string> names = m ? m->listValue("ADAPTER_STANZAS") : std::vector<string>();
    // Once stanzas are named, only they count: even if none of them is found, the host's
    // interfaces are not used instead.
    if (!names.empty()) {
        for (const string& n : names) {
            BvConfig* s = c->stanza(n, BV_STANZA_ADAPTER);
            if (!s) {
                dprintfx(D_ALWAYS, "HB: adapter stanza %s of machine %s is not in the configuration.\n", n.c_str(),
                         machineName.c_str());
                rc = -1;
                continue;
            }
            int kind = kindOf(s->value("ADAPTER_TYPE"));
            BvAdapter* a = fromStanza(s, kind);
            if (kind == BV_TYPE_AGGREGATE_ADAPTER) {
                for (const string& mn : s->listValue("MEMBERS")) {
                    BvConfig* ms = c->stanza(mn, BV_STANZA_ADAPTER);
                    // An aggregate that lists itself is refused as a member, like a missing
                    // stanza; the other members are still added.
                    if (!ms || mn == n) {
                        dprintfx(D_ALWAYS, "HB: member %s of adapter %s is not an adapter stanza.\n", mn.c_str(),
                                 n.c_str());
                        rc = -1;
                        continue;
                    }
                    // A member is built as a switch adapter whatever its ADAPTER_TYPE says, and
                    // its own MEMBERS are not read, so aggregates don't nest.
                    a->addMember(fromStanza(ms, BV_TYPE_SWITCH_ADAPTER));
                }
            }
            out.push_back(a);
        }
        return rc;
    }
    // The machine's own IPv4 interfaces, loopback left out.
    struct ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return -1;
    for (struct ifaddrs* i = ifs; i; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address. An interface with two IPv4
        // addresses has two entries and gives two adapters.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto* a = new BvAdapter();
        a->get_ref("BvAdapterConfig");
        a->setAdapterName(string(i->ifa_name));
        a->setInterfaceName(string(i->ifa_name));
        a->setInterfaceAddress(dotted(i->ifa_addr));
        a->setInterfaceNetmask(dotted(i->ifa_netmask));
        a->setNetworkType(string("ethernet"));
        int st = interfaceState(a->interfaceName());
        a->setAdapterConfigStateValue(st);
        a->setAdapterConnectionStateValue(st);
        out.push_back(a);
    }
    freeifaddrs(ifs);
    return rc;
}

int buildLocalAdapters(BvCluster* c, BvMachine* machine, int noStartd) {
    (void)noStartd;
    if (!machine) return -1;
    std::vector<BvAdapter*> list;
    int rc = adaptersOf(c, machine->name(), list);
    // Handed over also when rc is -1, so the machine keeps the adapters that could be built.
    machine->setAdapters(std::move(list));
    return rc;
}

int getListOfDownInterfaces(BvCluster* c, const string& machineName, std::vector<DownInterface>& out) {
    out.clear();
    std::vector<BvAdapter*> list;
    int rc = adaptersOf(c, machineName, list);
    for (BvAdapter* a : list) {
        // For an aggregate the members are examined in its place, so its own state is not listed.
        std::vector<BvAdapter*> ifs = a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER) ? a->members() : std::vector<BvAdapter*>{a};
        for (BvAdapter* i : ifs)
            if (i->adapterConfigStateValue() != AdapterStatus::READY)
                out.push_back({i->interfaceName(), {i->interfaceAddress(), i->interfaceNetmask()}});
        a->rel_ref("BvAdapterConfig");
    }
    // Fails only if nothing was built. With two named stanzas, one missing and the other down,
    // adaptersOf returns -1 but the result here is 1.
    if (rc < 0 && list.empty()) return -1;
    return (int)out.size();
}

}  // namespace BvAdapterConfig
