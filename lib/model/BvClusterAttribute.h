#pragma once
// What one cluster gave a scale-across step (a step that runs on machines of several clusters
// at once): the machines its central manager assigned (each with a status of the step's run
// there), the step's state in that cluster, the dispatch time that central manager sent, and
// the two opaque buffers the main central manager handed out for that cluster's part (the job
// map and the cred map). The owning scheduler daemon keeps one per step cluster (its own
// subclass adds the cluster); it travels as an element of type 76:
//   - in the scheduler daemon's job queue records: the state (41501), the machines (41502) and
//     the dispatch time (41505) by specification, then each buffer that is present as the id
//     (41503, 41504) and the bytes (an XDR opaque, no element around it);
//   - in the answer to a job query (31): the machines alone;
//   - to every other destination nothing.
// Decoding takes every one of the five back (the state under 41501 too). insert() sets the
// state only from 40006, the step's own state id, and the dispatch time from 41505.
#include <optional>
#include <vector>

#include "core/String.h"
#include "model/Step.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class BvClusterAttribute : public Context {
public:
    BvClusterAttribute() = default;
    ~BvClusterAttribute() override;
    BvClusterAttribute(const BvClusterAttribute&) = delete;
    BvClusterAttribute& operator=(const BvClusterAttribute&) = delete;

    int sub_type() const override { return BV_TYPE_CLUSTER_ATTRIBUTE; }
    const char* type_name() const override { return "BvClusterAttribute"; }
    // An attribute never stands for another in a list merge.
    Element* key() { return Element::allocate_int(0); }
    bool matches(Element*) const { return false; }

    int encode(BvStream& s) override;
    int decode(BV_Specification id, BvStream& s) override;
    Element* fetch(BV_Specification id) override;
    int insert(BV_Specification id, Element* e) override;

    // The machines, each with its status (both held by reference), in assignment order.
    const std::vector<StepMachine>& machines() const { return _machines; }
    int machineCount() const { return (int)_machines.size(); }
    bool hasMachine(const BvMachine* m) const;
    // Appends a machine with a new status (both referenced); a machine already held is left.
    void addMachine(BvMachine* m);
    void clearMachines();
    // Puts the machine first; false when the attribute does not hold it.
    bool moveMachineToFront(const BvMachine* m);

    int state = 0;         // Step::state_code of the step in this cluster
    int dispatchTime = 0;  // seconds since the epoch; 0 unknown
    std::optional<string> jobMap;
    std::optional<string> credMap;

    // The route word of the answer to a job query, the one stream besides the job queue that
    // carries anything of an attribute.
    static unsigned queryAnswerRoute();

protected:
    std::vector<StepMachine> _machines;
};

// A step's clusters in the scheduler daemon's job queue record of the step (after the id
// 40121): a count (an XDR int, at most kMaxScaleAcrossClusters of ScaleAcrossMessages.h),
// then for each step cluster in the step's order its name (an XDR string) and its attribute
// (an element of type 76 in the job queue's form). Decoding hands each attribute to the
// caller with one reference; what was read before a fault stays in the list.
struct StepClusterRecord {
    string cluster;
    BvClusterAttribute* attribute = nullptr;
};
int encodeStepClusters(BvStream& s, const std::vector<StepClusterRecord>& clusters);
int decodeStepClusters(BvStream& s, std::vector<StepClusterRecord>& clusters);
