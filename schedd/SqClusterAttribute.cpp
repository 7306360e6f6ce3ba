// The scheduler daemon's record of what one cluster gave a scale-across step, and the step's
// list of its clusters (SqStep): the list operations, the master machine's move to the front,
// the per-cluster host lists and the step clusters' forms in the step's records.
#include "schedd/SqClusterAttribute.h"

#include <algorithm>
#include <mutex>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "schedd/records/ScheddRecords.h"
#include "wire/BvStream.h"
#include "wire/ModelWire.h"
#include "wire/Transactions.h"

// ---------------------------------------------------------------- SqClusterAttribute

SqClusterAttribute::~SqClusterAttribute() {
    // The maps are reset one by one so that each release is traced. The cluster reference goes
    // through mCluster(nullptr), which drops the one this object took. The list's own reference on
    // the cluster is separate and is dropped in dropStepCluster.
    if (jobMap) dprintfx(D_MUSTER, "SA: Freeing job map buffer.\n");
    jobMap.reset();
    if (credMap) dprintfx(D_MUSTER, "SA: Freeing cred map buffer.\n");
    credMap.reset();
    mCluster(nullptr);
    clearMachines();
}

Context* SqClusterAttribute::createNew() { return new SqClusterAttribute(); }

// The model types are registered first and this allocator after them. SqStep::decode depends on
// it: it keeps only attributes that cast to SqClusterAttribute, and a cluster whose attribute does
// not cast leaves the step.
void SqClusterAttribute::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        brev::registerModelTypes();
        ContextFactory::add_context_allocator(BV_TYPE_CLUSTER_ATTRIBUTE, &SqClusterAttribute::createNew);
    });
}

void SqClusterAttribute::mCluster(BvMCluster* c) {
    static const char* label = "void SqClusterAttribute::mCluster(BvMCluster*)";
    // Taking the new reference first matters when the same cluster is set again: releasing first
    // could drop its last reference and leave `c` pointing at a destroyed object. Null is accepted
    // and just lets go of the old cluster.
    if (c) c->get_ref(label);
    if (_cluster) _cluster->rel_ref(label);
    _cluster = c;
}

int SqClusterAttribute::get_ref(const char* label) {
    int n = BvClusterAttribute::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MUSTER))
        dprintfx(D_ALWAYS, "+REF(BVCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n, label ? label : "NULL");
    return n;
}

int SqClusterAttribute::rel_ref(const char* label) {
    // The trace is made from the count computed, never from the object (gone at 0).
    bool trace = dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MUSTER);
    // The label is copied before the release, because the caller's text might not outlive the
    // object when the count reaches 0. Nothing after the base call may touch a member.
    std::string l = label ? label : "NULL";
    int n = BvClusterAttribute::rel_ref(label);
    if (trace) dprintfx(D_ALWAYS, "-REF(BVCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n, l.c_str());
    return n;
}

// The job map, the cred map and the cluster stay, so the step cluster still passes
// prepareStepClusters and can be dispatched again.
void SqClusterAttribute::removeDispatchData() {
    clearMachines();
    state = 0;
    dispatchTime = 0;
}

// ---------------------------------------------------------------- SqStep: the list

namespace {
const char* const kListLabel = "SqStep step clusters";
}

bool SqStep::isScaleAcross() {
    StepVars* v = stepVars();
    return v && (v->flags & StepVars::SV_SCALE_ACROSS);
}

// The list is made on first use. Callers that only look test _stepClusters instead, so that a step
// without clusters keeps a null list, which encodeOwnFields takes as nothing to send.
std::vector<StepCluster>& SqStep::getStepClusters() {
    if (!_stepClusters) _stepClusters = std::make_unique<std::vector<StepCluster>>();
    return *_stepClusters;
}

// Null and a cluster already in the list are ignored, so a cluster has at most one entry from
// here. A new entry holds one reference on the attribute and one on the cluster, both under
// kListLabel. The attribute holds a second one on the cluster through mCluster.
void SqStep::addStepCluster(BvMCluster* c) {
    if (!c) return;
    std::vector<StepCluster>& l = getStepClusters();
    for (const StepCluster& sc : l)
        if (sc.cluster == c) return;
    auto* a = new SqClusterAttribute();
    a->get_ref(kListLabel);
    a->mCluster(c);
    c->get_ref(kListLabel);
    l.push_back(StepCluster{c, a});
}

void SqStep::addStepClusters(const std::vector<BvMCluster*>& clusters) {
    for (BvMCluster* c : clusters) addStepCluster(c);
}

// Gives back the two references an entry holds. The attribute goes first: if that destroys it, its
// destructor releases its own cluster reference while the list's is still held, so the cluster is
// alive throughout.
static void dropStepCluster(StepCluster& sc) {
    if (sc.attribute) sc.attribute->rel_ref(kListLabel);
    if (sc.cluster) sc.cluster->rel_ref(kListLabel);
}

void SqStep::removeStepCluster(BvMCluster* c) {
    if (!_stepClusters) return;
    auto& l = *_stepClusters;
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (it->cluster != c) continue;
        // The entry is copied out and erased before its references are dropped, so the list never
        // shows a cluster or attribute that the release may have destroyed. The return is needed
        // too, as the erase has invalidated the iterator.
        StepCluster gone = *it;
        l.erase(it);
        dropStepCluster(gone);
        return;
    }
}

void SqStep::removeStepClusters(const std::vector<BvMCluster*>& clusters) {
    for (BvMCluster* c : clusters) removeStepCluster(c);
}

void SqStep::removeAllStepClusters() {
    if (!_stepClusters) return;
    std::vector<StepCluster> gone;
    // The swap empties the list before any reference is dropped. The vector object itself stays,
    // so the step then has an empty list rather than none.
    gone.swap(*_stepClusters);
    for (StepCluster& sc : gone) dropStepCluster(sc);
}

// Keeps only the clusters with a job map, in their old order. The test is for the map's presence,
// not its content, so an empty map still counts. Entries move to `kept` or `gone` together with
// their references; only those in `gone` are released, after the list has been replaced.
void SqStep::prepareStepClusters() {
    if (!_stepClusters) return;
    std::vector<StepCluster> kept, gone;
    for (StepCluster& sc : *_stepClusters) (sc.attribute && sc.attribute->jobMap ? kept : gone).push_back(sc);
    *_stepClusters = std::move(kept);
    for (StepCluster& sc : gone) {
        dprintfx(D_MUSTER, "SA: Step %s: cluster %s has no job map and leaves the step.\n", id().c_str(),
                 sc.cluster ? sc.cluster->name().c_str() : "?");
        dropStepCluster(sc);
    }
}

int SqStep::stepClusterCount() const { return _stepClusters ? (int)_stepClusters->size() : 0; }

// Starts a walk. The cursor is an index one past the cluster last returned, so
// clusterAttribute(cursor) gives the attribute of that same cluster. Because it is an index,
// removing the current or an earlier entry during a walk makes the next call skip one.
BvMCluster* SqStep::firstStepCluster(int& cursor) {
    if (!_stepClusters) return nullptr;
    cursor = 0;
    return nextStepCluster(cursor);
}

BvMCluster* SqStep::nextStepCluster(int& cursor) {
    if (!_stepClusters) return nullptr;
    if (cursor < 0 || cursor >= (int)_stepClusters->size()) {
        // Past the end the cursor becomes size + 1, so that clusterAttribute returns null instead
        // of the last attribute. With two clusters the cursor goes 1, 2, and then 3 with a null
        // cluster; 2 still means the second entry, 3 means none.
        cursor = (int)_stepClusters->size() + 1;
        return nullptr;
    }
    return (*_stepClusters)[cursor++].cluster;
}

SqClusterAttribute* SqStep::clusterAttribute(int cursor) {
    if (!_stepClusters || cursor <= 0 || cursor > (int)_stepClusters->size()) return nullptr;
    return (*_stepClusters)[cursor - 1].attribute;
}

// On a match the cursor is left where clusterAttribute finds the attribute of the cluster
// returned; stepClusterAttribute and stepClusterShare rely on this. Without a list the cursor is
// not touched, so callers set it to 0 beforehand. No reference is taken for the caller.
BvMCluster* SqStep::stepCluster(const string& name, int& cursor) {
    if (!_stepClusters) return nullptr;
    for (BvMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
        if (c->name() == name) return c;
    return nullptr;
}

SqClusterAttribute* SqStep::stepClusterAttribute(const string& name) {
    int cursor = 0;
    return stepCluster(name, cursor) ? clusterAttribute(cursor) : nullptr;
}

void SqStep::markClusterStates(int st) {
    if (!_stepClusters) return;
    for (StepCluster& sc : *_stepClusters)
        if (sc.attribute) sc.attribute->state = st;
}

bool SqStep::everyClusterHasMachines() {
    // Without this test an empty list would fall through the loop and count as having machines
    // everywhere.
    if (!_stepClusters || _stepClusters->empty()) return false;
    for (StepCluster& sc : *_stepClusters) {
        if (!sc.attribute) break;
        if (sc.attribute->machineCount() == 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------- SqStep: the master first

BvMachine* SqStep::masterMachine() {
    Task* t = masterTask();
    if (!t) return nullptr;
    TaskInstance* ti = t->instances().first();
    if (!ti || ti->machineName.empty()) return nullptr;
    return dynamic_cast<BvMachine*>(Machine::find_machine(ti->machineName.c_str()));
}

// Brings the master machine to the front of the step's machines, then of its cluster's machines,
// and then that cluster to the front of the list. The other entries keep their order: with
// machines A, B, M, C and master M the result is M, A, B, C. Without a known master nothing moves.
void SqStep::moveMasterMachineToFront() {
    BvMachine* master = masterMachine();
    if (!master) return;
    // Starts at 1 because a master at index 0 is already in place.
    for (size_t i = 1; i < _machines.size(); i++) {
        if (_machines[i].machine != master) continue;
        StepMachine sm = _machines[i];
        _machines.erase(_machines.begin() + (long)i);
        _machines.insert(_machines.begin(), sm);
        break;
    }
    if (!_stepClusters) return;
    auto& l = *_stepClusters;
    for (size_t i = 0; i < l.size(); i++) {
        if (!l[i].attribute || !l[i].attribute->moveMachineToFront(master)) continue;
        if (i > 0) {
            // The entry is copied, erased and put back with its references unchanged, so no
            // get_ref or rel_ref belongs here.
            StepCluster sc = l[i];
            l.erase(l.begin() + (long)i);
            l.insert(l.begin(), sc);
        }
        return;
    }
}

// Appends to `out` and never clears it. A step that is not scale-across puts its machines into
// vector 0. Otherwise each step cluster with an attribute gets the next vector, so vector numbers
// can differ from list positions: if the second of three clusters has no attribute, the third
// fills vector 1.
void SqStep::getStartdNodes(std::vector<std::vector<string>>& out) {
    static const char* fn = "void SqStep::getStartdNodes(Vector<Vector<string> >&)";
    if (!isScaleAcross()) {
        if (out.empty()) out.resize(1);
        for (const StepMachine& sm : _machines)
            if (sm.machine) out[0].push_back(sm.machine->name());
        return;
    }
    if (!_stepClusters) return;
    size_t i = 0;
    for (StepCluster& sc : *_stepClusters) {
        if (!sc.attribute) continue;
        const char* cname = sc.cluster ? sc.cluster->name().c_str() : "";
        dprintfx(D_MUSTER, "%s: Step %s, cluster %s, machine count is %d.\n", fn, id().c_str(), cname,
                 sc.attribute->machineCount());
        // Done before the machines are looked at, so a cluster without machines still has its own,
        // empty vector and the later ones keep their numbers.
        if (out.size() <= i) out.resize(i + 1);
        for (const StepMachine& sm : sc.attribute->machines()) {
            if (!sm.machine) continue;
            dprintfx(D_MUSTER, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                     id().c_str(), cname, sm.machine->name().c_str(), (int)out[i].size(), (int)i);
            out[i].push_back(sm.machine->name());
        }
        i++;
    }
}

bool SqStep::matchingDispatchTimes() {
    if (!_stepClusters) return true;
    // A mismatch is only noted and the walk goes on, so that further clusters with another time
    // are logged as well.
    bool same = true;
    for (StepCluster& sc : *_stepClusters) {
        if (!sc.cluster || !sc.attribute) break;
        if (sc.attribute->dispatchTime == dispatchTime) continue;
        same = false;
        dprintfx(D_ALWAYS, "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step dispatch "
                           "time (%s).\n",
                 "Boolean SqStep::matchingDispatchTimes()", brev::dispatchTimeText(sc.attribute->dispatchTime).c_str(),
                 sc.cluster->name().c_str(), id().c_str(), brev::dispatchTimeText(dispatchTime).c_str());
    }
    return same;
}

// Rebuilds the step's own machine list from the clusters' lists, in cluster order. The old list is
// cleared even when there are no step clusters. A machine named by two clusters is added once, at
// its first place, with a new pending status.
void SqStep::collectClusterMachines() {
    clearMachines();
    if (!_stepClusters) return;
    for (StepCluster& sc : *_stepClusters) {
        if (!sc.attribute) continue;
        for (const StepMachine& sm : sc.attribute->machines())
            if (sm.machine && machineIndex(sm.machine) < 0) addMachine(sm.machine, new Status(Status::STATE_PENDING));
    }
}

// ---------------------------------------------------------------- SqStep: the records

int SqStep::encode(BvStream& s) { return Step::encode(s) && encodeOwnFields(s); }

// What goes out depends on the stream's route word: the whole list to the job queue, the names of
// clusters with a job map to the central manager, and those names plus their attributes in a query
// answer. On other routes nothing is written and 1 is returned, so that the step's encoding goes
// on.
int SqStep::encodeOwnFields(BvStream& s) {
    if (!_stepClusters || !isScaleAcross()) return 1;
    unsigned word = s.routeWord();
    if (word == BvStream::JobQueueRouteWord) {
        std::vector<StepClusterRecord> records;
        for (StepCluster& sc : *_stepClusters)
            if (sc.cluster && sc.attribute) records.push_back(StepClusterRecord{sc.cluster->name(), sc.attribute});
        int spec = BV_STEP_CLUSTER_LIST;
        return s.route(spec) && encodeStepClusters(s, records);
    }
    bool toCm = routeSender(word) == BV_SCHEDD && routeReceiver(word) == BV_NEGOTIATOR;
    bool toQuery = word == BvClusterAttribute::queryAnswerRoute();
    if (!toCm && !toQuery) return 1;
    // The clusters that take part: those with a job map.
    std::vector<string> names;
    // Filled in step with `names`, so that the attribute at an index belongs to the name at the
    // same index.
    std::vector<SqClusterAttribute*> attrs;
    for (StepCluster& sc : *_stepClusters) {
        if (!sc.cluster || !sc.attribute || !sc.attribute->jobMap) continue;
        names.push_back(sc.cluster->name());
        attrs.push_back(sc.attribute);
    }
    if (!brev::wire::routeField(s, BV_STEP_CLUSTERS_SELECTED, brev::wire::strings(names))) return 0;
    if (!toQuery) return 1;
    return brev::wire::routeObjects(s, BV_STEP_CLUSTER_ATTRIBUTES, BV_TYPE_CLUSTER_ATTRIBUTE, attrs);
}

int SqStep::decode(BV_Specification id, BvStream& s) {
    if (id != BV_STEP_CLUSTER_LIST) return Step::decode(id, s);
    std::vector<StepClusterRecord> records;
    int ok = decodeStepClusters(s, records);
    // The old list goes even when the decoding failed; whatever records were read replace it, and
    // the failure is reported through the return value.
    removeAllStepClusters();
    BvCluster* cfg = BvConfig::this_cluster;
    for (StepClusterRecord& r : records) {
        BvMCluster* c = cfg ? cfg->getRemoteCluster(r.cluster) : nullptr;
        auto* a = dynamic_cast<SqClusterAttribute*>(r.attribute);
        if (!c || !a) {
            dprintfx(D_ALWAYS, "SA: Step %s: cluster %s of the job queue is not a configured cluster; it leaves the step.\n",
                     this->id().c_str(), r.cluster.c_str());
        } else {
            a->get_ref(kListLabel);
            a->mCluster(c);
            c->get_ref(kListLabel);
            getStepClusters().push_back(StepCluster{c, a});
        }
        // Balances getRemoteCluster, whose reference is only for this pass. An entry that was kept
        // has its own two on the cluster by now, one from the list and one from mCluster.
        if (c) c->rel_ref("BvCluster::getRemoteCluster");
        // Gives up the reference the decoding held. A kept attribute lives on through the list's
        // reference taken above, which is why that one has to come first; for a record that was
        // refused, this is the release that lets it go.
        r.attribute->rel_ref("decodeStepClusters");
    }
    // Only the job queue keeps the list: clusters that never received a job map take no part.
    prepareStepClusters();
    return ok;
}
