/*
 * Works out which machines belong to each machine group and refuses contradictory configurations.
 * It first creates an entry for every group, then checks the groups' lists, then places each
 * machine once: by the list that has it, else by the group it names, else in "default". The result
 * is complete only when the call returns true.
 */
#include "config/MachineGroups.h"

#include "config/BvCluster.h"
#include "config/BvStanza.h"
#include "model/MachineName.h"

namespace brev {

bool machineGroupMembers(const BvCluster& c, std::map<string, std::vector<string>>& groups, string& error) {
    groups.clear();
    // The subscript alone creates the entry, so a group without machines still appears, with an
    // empty vector.
    groups[string("default")];
    std::vector<BvConfig*> stanzas = c.stanzas(BV_STANZA_MACHINE_GROUP);
    for (BvConfig* g : stanzas) groups[g->name()];
    // Each group's list, read once (every program does this at each configuration it takes).
    std::vector<std::pair<string, std::vector<string>>> lists;
    for (BvConfig* g : stanzas)
        if (g->name() != "default") lists.emplace_back(g->name(), g->listValue("MACHINE_LIST"));
    // Checked ahead of the machines, because the loop below starts from configured machines and
    // would never notice an unknown name.
    for (const auto& [name, members] : lists) {
        for (const string& listed : members)
            if (!c.machine(listed)) {
                error = string::format("Machine group %s lists machine %s, which is not configured.",
                                       name.c_str(), listed.c_str());
                return false;
            }
    }
    for (BvMachineStanza* m : c.machines()) {
        string listedIn;
        for (const auto& [name, members] : lists) {
            for (const string& listed : members) {
                if (machineNameCompare(listed.str(), m->name().str()) != 0) continue;
                // Being listed twice in the same group is harmless: the machine is still added
                // once, after the loops.
                if (!listedIn.empty() && listedIn != name) {
                    error = string::format(
                        "Machine %s is listed in machine groups %s and %s; a machine belongs to one machine group.",
                        m->name().c_str(), listedIn.c_str(), name.c_str());
                    return false;
                }
                listedIn = name;
            }
        }
        string named = m->machineGroup();
        if (!listedIn.empty() && !named.empty() && named != listedIn) {
            error = string::format("Machine %s is listed in machine group %s but names machine group %s.",
                                   m->name().c_str(), listedIn.c_str(), named.c_str());
            return false;
        }
        string group = !listedIn.empty() ? listedIn : !named.empty() ? named : string("default");
        // Only a name from MACHINE_GROUP can be missing here, since listed groups and "default"
        // were entered above.
        auto it = groups.find(group);
        if (it == groups.end()) {
            error = string::format("Machine %s names machine group %s, which is not configured.", m->name().c_str(),
                                   group.c_str());
            return false;
        }
        it->second.push_back(m->name());
    }
    return true;
}

}  // namespace brev
