#pragma once
// A set of machines to be written into a stream: machines added by name and machine groups
// (each stands for its member machines). The machine answers and the machine events carry
// their machines through one. With the all-machines switch on, the set stands for every
// machine of its groups.
#include <functional>
#include <vector>

#include "core/String.h"
#include "model/Machine.h"

class BvMachineGroup;
class BvStream;

class MachineRouter {
public:
    MachineRouter() = default;
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;
    ~MachineRouter();

    // Adds a machine by name (once: a name that denotes a machine already added is passed
    // over).
    void addHost(const string& name);
    // Adds a group; the set keeps a reference of its own on it.
    void addMachineGroup(BvMachineGroup* group);
    const std::vector<string>& hosts() const { return hosts_; }
    bool empty() const { return hosts_.empty() && groups_.empty(); }

    // The machines of the set that have records: the named ones in the order added, then the
    // members of each group in member order; each machine once, each with a reference
    // (label "MachineRouter") that the caller releases.
    std::vector<BvMachine*> machines() const;

    // The set's own rule: a machine element passes when it is a machine of the set; every
    // other element passes.
    int enableRoute(Element* e) const;

    // Writes one machine; 0 on failure. The default writes the machine's element.
    using Writer = std::function<int(BvStream&, BvMachine*)>;
    // Writes every machine of the set that the stream's route filter lets through (the set's
    // own rule when the stream has none), in the order of machines(). 0 on the first
    // failure; what was written stays written.
    int route_machines(BvStream& s, const Writer& write = nullptr) const;

    // 1: the set stands for all machines of its groups (the all-machines query).
    unsigned char allMachines = 0;

private:
    bool contains(const Machine* m) const;

    std::vector<string> hosts_;
    std::vector<BvMachineGroup*> groups_;
};
