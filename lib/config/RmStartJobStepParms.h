#pragma once
// The parameters of an external scheduler's step start (RmJobStepStartCmd at the scheduler
// daemon): the step, whether it is a data-staging step, and the scheduler's placement (its
// machines with the tasks and CPUs on each, the networks the step uses and, for a Deepgrid
// step, the partition). Travels as a Context by specification under type tag 211: the
// CmdParms fields, then its own (docs/protocol.md gives the form of the placement).
#include <vector>

#include "config/CmdParms.h"

enum : int { BV_TYPE_RMSTARTJOBSTEPPARMS = 211 };

enum : int {
    BV_RMSTART_STEP_ID = 162010,         // string
    BV_RMSTART_DATA_STAGING = 162011,    // int
    BV_RMSTART_MACHINE_NAMES = 162012,   // Vector<string>: one per machine entry
    BV_RMSTART_MACHINE_TASKS = 162013,   // array of int arrays, one per machine entry
    BV_RMSTART_NETWORK_NAMES = 162014,   // Vector<string>: one per network entry
    BV_RMSTART_NETWORKS = 162015,        // array of 64-bit int arrays, one per network entry
    BV_RMSTART_PARTITION_ID = 162016,    // string
};

struct PlacementTask {
    int taskId = 0;
    std::vector<int> cpus;
    bool operator==(const PlacementTask&) const = default;
};

struct PlacementMachine {
    string name;
    int taskCount = 0;
    // Whether the entry carries task entries at all; `tasks` holds those it carries.
    bool hasTasks = false;
    std::vector<PlacementTask> tasks;
    bool operator==(const PlacementMachine&) const = default;
};

struct PlacementNetwork {
    long long networkId = 0;
    int count = 0;  // 16 bits
    int word1 = 0, word2 = 0;
    string name;
    int mode = 0;     // 1 user space
    int adapter = 0;  // 0 by network identifier, 2 "ml" adapters, anything else "eth" ones
    bool operator==(const PlacementNetwork&) const = default;
};

class RmStartJobStepParms : public CmdParms {
public:
    RmStartJobStepParms() : CmdParms(0) {}
    int sub_type() const override { return BV_TYPE_RMSTARTJOBSTEPPARMS; }
    const char* type_name() const override { return "RmStartJobStepParms"; }

    string stepId;
    int dataStaging = 0;
    std::vector<PlacementMachine> machines;
    std::vector<PlacementNetwork> networks;
    string partitionId;

    // After decoding: 0 when the step id is empty or the names and bodies of the machine
    // and network entries do not pair up; the names are then in place.
    int verify_content() override;
    // Gives up what decoding allocated.
    void freeResource();

    // Names as decoded, until verify_content pairs them with their entries.
    std::vector<string> machineNames, networkNames;

    static const brev::FieldTable<RmStartJobStepParms>& fields();
    using Fields = brev::FieldsAfter<RmStartJobStepParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};
