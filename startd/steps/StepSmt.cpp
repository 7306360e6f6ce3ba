// The SMT switches of a step that has the machine to itself.
#include "startd/machine/StartdLinuxCpu.h"
#include "startd/StartdLog.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"

using startd::StartdLinuxPCoreManager;

namespace {
bool notShared(const StartdStep& s) { return s.stepVars() && s.stepVars()->notShared(); }
int smtRequest(const StartdStep& s) { return s.stepVars() ? s.stepVars()->smt : 2; }
}  // namespace

// The switch and the new current state are one step under the machine lock, so that the
// machine evaluation never takes a switch of ours for a change made outside.
int StartdStep::disableSMT() {
    static const char* fn = "int StartdStep::disableSMT()";
    startd::StartdMachine& m = svc().machine;
    std::lock_guard<std::mutex> g(m.lock);
    auto* p = dynamic_cast<StartdLinuxPCoreManager*>(m.topology.pcoreMgr);
    if (!p) return -1;
    if (p->disableSMT()) {
        m.topology.currentSmt = SMT_DISABLED;
        dprintfx(D_FULLDEBUG, "%s: Disable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", fn);
    SmtStateType cur = m.topology.currentSmt;
    if (cur == SMT_ENABLED || cur == SMT_PARTIAL) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn, enum_to_string(SMT_ENABLED));
        p->enableSMT(cur);
    }
    return -1;
}

int StartdStep::enableSMT(SmtStateType type) {
    static const char* fn = "int StartdStep::enableSMT(SmtStateType)";
    startd::StartdMachine& m = svc().machine;
    std::lock_guard<std::mutex> g(m.lock);
    auto* p = dynamic_cast<StartdLinuxPCoreManager*>(m.topology.pcoreMgr);
    if (!p) return -1;
    if (p->enableSMT(type)) {
        m.topology.currentSmt = type;
        dprintfx(D_FULLDEBUG, "%s: Enable SMT successfully.\n", fn);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", fn);
    if (m.topology.currentSmt == SMT_DISABLED) {
        dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn, enum_to_string(SMT_DISABLED));
        p->disableSMT();
    }
    return -1;
}

// Whether the step's SMT request is to be acted on: a parallel step on a machine whose SMT
// the daemon manages, that does not share the machine (a shared one with a request is logged).
static bool smtHandled(const StartdStep& s, const startd::StartdServices& svc, const char* fn, SmtStateType& orig,
                       SmtStateType& cur) {
    if (s.stepType != Step::STEP_PARALLEL) return false;
    {
        std::lock_guard<std::mutex> g(svc.machine.lock);
        orig = svc.machine.topology.origSmt;
        cur = svc.machine.topology.currentSmt;
    }
    if (cur == SMT_NOT_SUPPORT) return false;
    if (notShared(s)) return true;
    if (smtRequest(s) != 2)
        dprintfx(D_ALWAYS,
                 "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT request is "
                 "ignored.\n", fn, s.stepId().c_str());
    return false;
}

void StartdStep::prepareSmt() {
    static const char* fn = "int StarterTable::jobStarts(StartdStep*)";
    SmtStateType orig, cur;
    if (!smtHandled(*this, svc(), fn, orig, cur)) return;
    std::string id = stepId();
    int req = smtRequest(*this);
    if (req == 0) {
        dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", fn,
                 id.c_str(), enum_to_string(orig), enum_to_string(cur));
        if (disableSMT() != 0) dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id.c_str());
    } else if (req == 1) {
        dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n", fn,
                 id.c_str(), enum_to_string(orig), enum_to_string(cur));
        if (enableSMT(SMT_ENABLED) != 0) dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id.c_str());
    } else {
        dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                 fn, id.c_str(), enum_to_string(orig), enum_to_string(cur));
    }
}

void StartdStep::restoreSmt(const char* fn) {
    SmtStateType orig, cur;
    if (!smtHandled(*this, svc(), fn, orig, cur)) return;
    std::string id = stepId();
    int req = smtRequest(*this);
    dprintfx(D_FULLDEBUG, "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", fn,
             id.c_str(), enum_to_string(orig), enum_to_string(cur));
    if (req == 0) {
        if ((orig == SMT_ENABLED || orig == SMT_PARTIAL) && cur == SMT_DISABLED && enableSMT(orig) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id.c_str());
    } else if (req == 1) {
        if (orig == SMT_DISABLED && cur == SMT_ENABLED && disableSMT() != 0)
            dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id.c_str());
        else if (orig == SMT_PARTIAL && cur == SMT_ENABLED && enableSMT(SMT_PARTIAL) != 0)
            dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", fn, id.c_str());
    } else {
        dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
                 fn, id.c_str(), enum_to_string(orig), enum_to_string(cur));
    }
}
