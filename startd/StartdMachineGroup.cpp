// The execution daemon's machine group instance: how this machine describes itself to the
// resource manager, which files alike machines of a group under one instance.
#include <unistd.h>

#include "core/Log.h"
#include "core/Version.h"
#include "model/MachineGroup.h"
#include "startd/Startd.h"

void Startd::makeMachineGroupInstance() {
    // A machine the configuration does not name is taken as a member of the default group.
    string self(params.hostName.c_str());
    BvMachineGroup* group = BvMachineGroup::group_of_machine(self);
    if (!group) group = BvMachineGroup::add_machine_group(string("default"));
    brev::wire::MachineGroupInstanceRecord r;
    r.group = group->name();
    group->generate_machine_group_instance_name(r.name);
    group->rel_ref("virtual void Startd::init_params()");
    r.level = string(brev::kRelease);
    std::lock_guard<std::mutex> g(machine.lock);
    r.arch = string(machine.arch.c_str());
    r.opsys = string(machine.opsys.c_str());
    r.cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
    r.memory = machine.realMemory;
    groupInstance = r;
    dprintfx(D_FULLDEBUG, "Machine group instance %s of machine group %s.\n", r.name.c_str(), r.group.c_str());
}
