// The model's decoders: any object through the allocation hooks (the tag read from the wire
// picks the class), each main class decoded into an object of its own, the object lists the
// daemons keep of machines, and the hierarchical message.
#include "FuzzHarness.h"
#include "wire/AttributedSet.h"
#include "wire/ContextList.h"
#include "model/BvClusterAttribute.h"
#include "model/Credential.h"
#include "model/DispatchUsage.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"

namespace brev::fuzz {
namespace {

// Whatever the tag names, made by its registered allocator.
void anyObject(const Input& in) {
    brev::registerModelTypes();
    RecordReader r(in);
    Element* e = nullptr;
    if (Element::route_decode(r.stream(), e) && e) reencode(e, in);
    disposeElement(e);
}

template <class L>
void decodeList(const Input& in) {
    L l;
    RecordReader r(in);
    Element* e = &l;
    if (Element::route_decode(r.stream(), e)) reencode(&l, in);
}

// Message 103 as a receiving daemon reads it, then the sub-lists it would send its children.
void hierarchicalMessage(const Input& in) {
    HierarchicalCommunique hc(BV_NO_DAEMON, BV_NO_DAEMON, 0);
    RecordReader r(in);
    if (!hc.route(r.stream())) return;
    for (int k = 1; k <= hc.childCount(); k++) (void)hc.childDestinations(k);
    RecordWriter w(in);
    hc.route(w.stream());
    w.finish();
}

StepList* newStepList() { return new StepList(); }

// A step's clusters as the scheduler daemon's job queue keeps them, then written again.
void stepClusters(const Input& in) {
    std::vector<StepClusterRecord> got;
    {
        RecordReader r(in);
        if (decodeStepClusters(r.stream(), got)) {
            RecordWriter w(in);
            encodeStepClusters(w.stream(), got);
            w.finish();
        }
    }
    for (StepClusterRecord& c : got) c.attribute->rel_ref("decodeStepClusters");
}

const Entry kEntries[] = {
    {"object", &anyObject},
    {"job", &decodeObject<Job, &Job::createNew>},
    {"credential", &decodeObject<Credential, &makeNew<Credential>>},
    {"step", &decodeObject<Step, &Step::createNew>},
    {"step_list", &decodeObject<StepList, &newStepList>},
    {"machine", &decodeObject<Machine, &Machine::createNew>},
    {"step_vars", &decodeObject<StepVars, &makeNew<StepVars>>},
    {"node", &decodeObject<Node, &makeNew<Node>>},
    {"task", &decodeObject<Task, &makeNew<Task>>},
    {"status", &decodeObject<Status, &makeNew<Status>>},
    {"dispatch_usage", &decodeObject<DispatchUsage, &makeNew<DispatchUsage>>},
    {"machine_usage", &decodeObject<MachineUsage, &makeNew<MachineUsage>>},
    {"job_start_order", &decodeObject<JobStartOrder, &makeNew<JobStartOrder>>},
    {"hier_job_cmd", &decodeObject<HierJobCmd, &HierJobCmd::createNew>},
    {"hier_master_port", &decodeObject<HierMasterPort, &HierMasterPort::createNew>},
    {"hierarchical_message", &hierarchicalMessage},
    {"machine_list", &decodeList<ContextList<BvMachine>>},
    {"machine_status_set", &decodeList<AttributedSet<BvMachine, Status>>},
    {"reservation", &decodeObject<Reservation, &makeNew<Reservation>>},
    {"make_reservation", &decodeObject<BvMakeReservationParms, &makeNew<BvMakeReservationParms>>},
    {"remove_reservation", &decodeBody<brev::wire::RemoveReservationRequest>},
    {"job_bind", &decodeBody<brev::wire::JobBindRequest>},
    {"reservation_number", &decodeBody<brev::wire::ReservationNumber>},
    {"cluster_attribute", &decodeObject<BvClusterAttribute, &makeNew<BvClusterAttribute>>},
    {"step_clusters", &stepClusters},
};

}  // namespace

Table modelEntries() { return Table(kEntries); }

}  // namespace brev::fuzz
