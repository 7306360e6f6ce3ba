// Class limits of a step.
#include "config/BvCluster.h"
#include "config/BvStanza.h"
#include <strings.h>

#include <vector>

#include "core/Log.h"
#include "model/Node.h"
#include "model/StepResources.h"
#include "model/Task.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"

static string limitText(long long v) {
    return v < 0 ? string("unlimited") : string::format("%lld", v);
}

int SqStep::validWallClockLimit(string& message) {
    StepVars* v = stepVars();
    if (!v) return 1;
    BvCluster* c = BvConfig::this_cluster;
    BvClass* cls = c ? c->findClass(v->className) : nullptr;
    if (!cls) {
        // Without its class stanza the step cannot be checked: it is refused, not let in.
        message = string::format("Unable to find class stanza %s for step %s.", v->className.c_str(),
                                 id().c_str());
        dprintfx(D_ALWAYS, "%s\n", message.c_str());
        return 0;
    }
    long long hard = -1, soft = -1;
    cls->wallClockLimit(hard, soft);
    long long mine = v->wallClockLimit.hard;
    if (hard >= 0 && (mine < 0 || mine > hard)) {
        message = string::format(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
            limitText(mine).c_str(), id().c_str(), limitText(hard).c_str(), v->className.c_str());
        return 0;
    }
    return 1;
}

bool SqStep::validClass(string& message) {
    StepVars* v = stepVars();
    string name = v ? v->className : string();
    BvCluster* c = BvConfig::this_cluster;
    BvClass* cls = c ? c->findClass(name) : nullptr;
    if (!cls && c) cls = c->findClass(string("default"));
    // A class takes scale-across jobs only when its stanza (or the default class) says so.
    if (cls && cls->boolValue("ALLOW_SCALE_ACROSS_JOBS", false)) return true;
    dprintfToBuf(message, 3, "Class %s does not allow jobs that require scale-across scheduling.\n",
                 name.c_str());
    return false;
}

namespace {

// The entries of a class's resource list ("name(amount)" each), in the class's order; a list
// that cannot be read gives none.
std::vector<BvResourceReq> classResources(BvClass* cls, const char* keyword) {
    std::vector<BvResourceReq> out;
    string text;
    for (const string& item : cls->listValue(keyword)) text += item + " ";
    std::vector<ParsedResource> parsed;
    int error = 0;
    ParseConsumableResourceNameCount(text, 1, parsed, error);
    if (error) {
        dprintfx(D_ALWAYS, "The %s of class %s cannot be read: %s\n", keyword, cls->name().c_str(), text.c_str());
        return out;
    }
    for (const ParsedResource& r : parsed)
        if (r.duplicate != 1 && r.zero != 1) out.emplace_back(r.name, r.amount, 1);
    return out;
}

}  // namespace

void SqStep::applyClassDefaultResources() {
    StepVars* v = stepVars();
    BvCluster* c = BvConfig::this_cluster;
    BvClass* cls = c && v ? c->findClass(v->className) : nullptr;
    if (!cls) return;
    std::vector<BvResourceReq> taskDefaults = classResources(cls, "DEFAULT_RESOURCES");
    std::vector<BvResourceReq> nodeDefaults = classResources(cls, "DEFAULT_NODE_RESOURCES");
    if (taskDefaults.empty() && nodeDefaults.empty()) return;
    bool nodeAsked = false, taskAsked = false;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes().next(nc); n; n = nodes().next(nc)) {
        for (const BvResourceReq& r : n->resources.all())
            if (strcasecmp(r.name.c_str(), "RDMA") != 0) nodeAsked = true;
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc))
            if (!t->resources.empty()) taskAsked = true;
    }
    if (nodeAsked) nodeDefaults.clear();
    if (taskAsked) taskDefaults.clear();
    nc = nullptr;
    for (Node* n = nodes().next(nc); n; n = nodes().next(nc)) {
        for (const BvResourceReq& r : nodeDefaults) n->resources.add(r.name, r.amount);
        if (taskDefaults.empty()) continue;
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
            if (t->type == Task::TASK_MASTER && stepType == STEP_PARALLEL) continue;
            for (const BvResourceReq& r : taskDefaults) t->addResourceReq(r.name, r.amount);
        }
    }
}
