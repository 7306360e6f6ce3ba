#include "model/MachineRouter.h"

#include <algorithm>

#include "model/MachineGroup.h"
#include "model/MachineName.h"
#include "wire/BvStream.h"

MachineRouter::~MachineRouter() {
    for (BvMachineGroup* g : groups_) g->rel_ref("MachineRouter");
}

void MachineRouter::addHost(const string& name) {
    for (const string& h : hosts_)
        if (brev::machineNameCompare(h.str(), name.str()) == 0) return;
    hosts_.push_back(name);
}

void MachineRouter::addMachineGroup(BvMachineGroup* group) {
    if (!group || std::find(groups_.begin(), groups_.end(), group) != groups_.end()) return;
    group->get_ref("MachineRouter");
    groups_.push_back(group);
}

std::vector<BvMachine*> MachineRouter::machines() const {
    std::vector<BvMachine*> out;
    auto add = [&](BvMachine* m) {
        if (!m || std::find(out.begin(), out.end(), m) != out.end()) return;
        m->get_ref("MachineRouter");
        out.push_back(m);
    };
    for (const string& h : hosts_) {
        Machine* m = Machine::find_machine(h.c_str(), 1);
        if (!m) continue;
        add(dynamic_cast<BvMachine*>(m));
        m->rel_ref("find_machine");
    }
    for (BvMachineGroup* g : groups_) {
        std::vector<BvMachine*> members;  // at the head: the last member comes first
        MachineListFunctor collect(&members);
        g->traverseMemberMachines(collect, BvMachineGroup::NO_LOCK);
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            add(*it);
            (*it)->rel_ref("MachineListFunctor");
        }
    }
    return out;
}

bool MachineRouter::contains(const Machine* m) const {
    for (const string& h : hosts_)
        if (m->nameCompare(h) == 0) return true;
    for (BvMachineGroup* g : groups_)
        for (const string& n : g->member_names())
            if (m->nameCompare(n) == 0) return true;
    return false;
}

int MachineRouter::enableRoute(Element* e) const {
    if (!e || e->sub_type() != BV_TYPE_MACHINE) return 1;
    return contains(static_cast<Machine*>(e)) ? 1 : 0;
}

int MachineRouter::route_machines(BvStream& s, const Writer& write) const {
    std::vector<BvMachine*> list = machines();
    RouteFilter* filter = s.routeFilter();
    int ok = 1;
    for (BvMachine* m : list) {
        if (ok) {
            int pass = filter ? filter->enableRoute(m) : enableRoute(m);
            if (pass) {
                if (write) {
                    ok = write(s, m);
                } else {
                    Element* e = m;
                    ok = s.route(e);
                }
            }
        }
        m->rel_ref("MachineRouter");
    }
    return ok;
}
