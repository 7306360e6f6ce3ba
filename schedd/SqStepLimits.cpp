// Class limits of a step.
#include "config/BvCluster.h"
#include "config/BvStanza.h"
#include <strings.h>

#include <vector>

#include "core/Log.h"
#include "core/TimeLimit.h"
#include "model/Node.h"
#include "model/StepResources.h"
#include "model/Task.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"

namespace {

const char* const kClassRef = "SqStepLimits";

// The class stanza of `name`, else the "default" class stanza, with a reference taken (release
// with rel_ref); null when neither exists.
BvClass* classOrDefault(const string& name) {
    BvConfig* s = BvConfig::find_stanza(name, BV_STANZA_CLASS);
    if (!s) s = BvConfig::find_stanza(string("default"), BV_STANZA_CLASS);
    auto* cls = dynamic_cast<BvClass*>(s);
    if (!cls && s) s->rel_ref(kClassRef);
    return cls;
}

// The text of one limit that exceeds the class's ("" when it fits): a step limit of -1 (none)
// always fits, and a negative class limit takes every step limit.
string limitExcess(const char* kind, long long mine, long long theirs, const string& step, const string& cls) {
    string text;
    if (mine == -1 || theirs < 0 || mine <= theirs) return text;
    string a, b;
    dprintfToBuf(text, 3,
                 "The %s wall clock limit, %s, for step %s, exceeds the %s wall clock limit, %s, for class %s. ", kind,
                 FormatTimeLimit(a, mine).c_str(), step.c_str(), kind, FormatTimeLimit(b, theirs).c_str(), cls.c_str());
    return text;
}

}  // namespace

int SqStep::validWallClockLimit(string& message) {
    static const char* fn = "bool_t SqStep::validWallClockLimit(string&)";
    StepVars* v = stepVars();
    if (!v) return 1;
    const string c = v->className;
    BvClass* cls = classOrDefault(c);
    if (!cls) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", fn, c.c_str());
        // Without a class to check against the limits cannot be shown to fit: the step is
        // refused, and the message says what the administrator can add.
        dprintfToBuf(message, 3,
                     "The wall clock limits of step %s cannot be checked: this cluster has no class stanza for class "
                     "%s and no default class stanza. ",
                     id().c_str(), c.c_str());
        return 0;
    }
    long long hard = -1, soft = -1;
    cls->wallClockLimit(hard, soft);
    cls->rel_ref(kClassRef);
    string h = limitExcess("hard", v->wallClockLimit.hard, hard, id(), c);
    string s = limitExcess("soft", v->wallClockLimit.soft, soft, id(), c);
    if (h.empty() && s.empty()) return 1;
    message = h;
    message += s;
    return 0;
}

bool SqStep::validClass(string& message) {
    StepVars* v = stepVars();
    string name = v ? v->className : string();
    // A class takes scale-across jobs only when its stanza (or the default class) says so.
    BvClass* cls = classOrDefault(name);
    bool allowed = cls && cls->boolValue("ALLOW_SCALE_ACROSS_JOBS", false);
    if (cls) cls->rel_ref(kClassRef);
    if (allowed) return true;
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
