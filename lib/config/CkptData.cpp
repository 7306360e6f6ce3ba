// The checkpoint order's names and seal text, and the core processing of checkpoint updates.
#include <cstdio>

#include "config/CmdParms.h"
#include "model/Step.h"

// An unlisted number still gives a printable text, not null.
const char* CkptParms::typeName(int type) {
    switch (type) {
    case CKPT_NO_ACTION: return "CKPT_NO_ACTION";
    case CKPT_AND_CONTINUE: return "CKPT_AND_CONTINUE";
    case CKPT_AND_TERMINATE: return "CKPT_AND_TERMINATE";
    case CKPT_AND_HOLD: return "CKPT_AND_HOLD";
    case CKPT_AND_VACATE: return "CKPT_AND_VACATE";
    case CKPT_AND_FLUSH: return "CKPT_AND_FLUSH";
    case CKPT_ABORT: return "CKPT_ABORT";
    default: return "<unknown>";
    }
}

// The text the seal is computed over, so sealer and checker must build it identically: a change to
// the order, the separators or the fields makes existing seals fail. With texts "a" and "b", user
// "u", command 5, port 0, admin 0, type 1, user order 0 and limits 3600 and 1800 it is
// "ckpt|a|b|u|5|0|0|1|0|3600|1800".
std::string CkptParms::verificationText() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "|%d|%d|%d|%d|%d|%lld|%lld", (int)cmdType, replyPort, adminFlag, ckptType,
                  userOrder, limit.hard, limit.soft);
    return std::string("ckpt|") + text1.c_str() + "|" + text2.c_str() + "|" + user.c_str() + buf;
}

const char* CkptUpdateData::eventName(int event) {
    switch (event) {
    case EVENT_REQUEST: return "CKPT_REQUEST";
    case EVENT_STARTED: return "CKPT_STARTED";
    case EVENT_FAILED: return "CKPT_FAILED";
    case EVENT_COMPLETED: return "CKPT_COMPLETED";
    case EVENT_START_FAILED: return "CKPT_START_FAILED";
    default: return "<unknown>";
    }
}

int CkptUpdateData::processCkptStart(Step* step) {
    if (!step) return 1;
    step->ckptStartTime = startTime;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
    if (!step) return 1;
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    // The start time is recorded, not the end: a checkpoint running from 1000 to 1060 sets 1000. A
    // failed event or a nonzero return code leaves the previous time in place.
    if (event == EVENT_COMPLETED && returnCode == 0) step->lastCkptTime = startTime;
    return 0;
}

// Clears the running state like processCkptEnd but never touches lastCkptTime, since no checkpoint
// was taken.
int CkptUpdateData::processCkptStartFail(Step* step) {
    if (!step) return 1;
    step->checkpointing = 0;
    step->ckptStartTime = 0;
    return 0;
}

int CkptUpdateData::requestCkpt(Step*) { return 1; }

// Handlers answer 0 when the step was updated and 1 when there is no step; an unknown event gives
// -1. Only a request also writes its answer into `response`.
int CkptUpdateData::processData(Step* step) {
    switch (event) {
    case EVENT_REQUEST: return response = requestCkpt(step);
    case EVENT_STARTED: return processCkptStart(step);
    case EVENT_FAILED:
    case EVENT_COMPLETED: return processCkptEnd(step);
    case EVENT_START_FAILED: return processCkptStartFail(step);
    default: return -1;
    }
}

// ------------------------------------------------------------------ SnapwellCkptParms

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/BvConfig.h"
#include "config/BvCluster.h"
#include "config/CkptOrders.h"
#include "config/HoldParms.h"
#include "core/CkptFileHeader.h"
#include "model/Credential.h"

// The seal in `words` is not copied: this class seals a longer text than CkptParms, so the record
// needs a seal of its own.
void SnapwellCkptParms::copyOrder(const CkptParms& o) {
    cmdType = o.cmdType;
    text1 = o.text1;
    text2 = o.text2;
    replyPort = o.replyPort;
    adminFlag = o.adminFlag;
    limit.resource = o.limit.resource;
    limit.hard = o.limit.hard;
    limit.soft = o.limit.soft;
    ckptType = o.ckptType;
    userOrder = o.userOrder;
}

SnapwellCkptParms::~SnapwellCkptParms() {
    if (credential) credential->rel_ref("virtual SnapwellCkptParms::~SnapwellCkptParms()");
    credential = nullptr;
}

void SnapwellCkptParms::setCredential(Credential* c) {
    if (c == credential) return;
    // The new reference is taken before the old one is released. Passing null drops the credential
    // but leaves `owner` as it was.
    if (c) c->get_ref("SnapwellCkptParms::setCredential");
    Credential* old = credential;
    credential = c;
    if (old) old->rel_ref("SnapwellCkptParms::setCredential");
    if (c) owner = c->userName();
}

std::string SnapwellCkptParms::verificationText() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "|%d|%lld|%lld|", flag, stepLimit.hard, stepLimit.soft);
    return CkptParms::verificationText() + "|" + jobId.c_str() + "|" + ckptFile.c_str() + buf + owner.c_str();
}

const brev::FieldTable<SnapwellCkptParms>& SnapwellCkptParms::fields() {
    using F = brev::Field<SnapwellCkptParms>;
    static const brev::FieldTable<SnapwellCkptParms> table{
        {BV_SWCKPT_JOBID, &SnapwellCkptParms::jobId},
        {BV_SWCKPT_FILE, &SnapwellCkptParms::ckptFile},
        {BV_SWCKPT_FLAG, &SnapwellCkptParms::flag},
        {BV_SWCKPT_OWNER, &SnapwellCkptParms::owner},
        F::custom(BV_SWCKPT_LIMIT,
                  {.get = [](SnapwellCkptParms& c, BV_Specification) -> Element* { return &c.stepLimit; },
                   .set = [](SnapwellCkptParms& c, BV_Specification, Element* e) {
                       // The getter exposes the member itself, so a decoded limit is copied in by
                       // value and the element then disposed of. An element of another type
                       // changes nothing.
                       if (auto* l = dynamic_cast<BvLimit*>(e)) c.stepLimit = *l;
                       if (e) disposeElement(e);
                       return 1;
                   }}),
    };
    return table;
}

namespace {
struct SnapwellAllocator {
    // Runs during static initialisation, so the type can be decoded before main starts.
    SnapwellAllocator() {
        ContextFactory::add_context_allocator(BV_TYPE_SNAPWELLCKPTPARMS,
                                              []() -> Context* { return new SnapwellCkptParms(); });
    }
} snapwellAllocator;
}  // namespace

void sealCkptParms(CkptParms* p) { sealText(p->verificationText(), p->words); }

int checkCkptSeal(const CkptParms* p) { return verifySeal(p->verificationText(), p->words); }

std::string Velmora::ckptStarterPath() {
    BvCluster* c = BvConfig::this_cluster;
    std::string starter = c ? c->program(brev::DaemonKind::Starter).str() : std::string();
    if (starter.empty()) return {};
    // dirname may write into its argument, hence the copy. A starter "/opt/x/bin/starter" gives
    // "/opt/x/bin/bvckptstarter".
    std::string copy = starter;
    return std::string(::dirname(copy.data())) + "/bvckptstarter";
}

int Velmora::checkSnapwell() {
    std::string path = ckptStarterPath();
    struct stat st;
    // The regular-file test matters because a directory can pass the X_OK check too.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return 1;
    return 0;
}

bool Velmora::SnapwellProcessingNeeded(Step*) { return false; }

int getSnapwellCkptTag(const std::string& path) {
    brev::CkptFileState c0 = brev::readCkptFileState(path + "/ckpt_0");
    brev::CkptFileState c1 = brev::readCkptFileState(path + "/ckpt_1");
    // A file cut short is no checkpoint: the next one goes over it.
    if (!c1.checkpoint()) return 0;
    if (!c0.checkpoint()) return 1;
    // The generations order the pair where both carry one; a file that carries one is newer
    // than one of the first format. Only where neither tells do the times decide.
    const bool n0 = c0.kind == brev::CkptFileState::NUMBERED, n1 = c1.kind == brev::CkptFileState::NUMBERED;
    // Generations 7 in ckpt_0 and 8 in ckpt_1 give 1, whatever the file times say. Equal
    // generations fall through to the times.
    if (n0 && n1 && c0.generation != c1.generation) return c1.generation > c0.generation ? 1 : 0;
    if (n0 != n1) return n1 ? 1 : 0;
    if (c1.modified.tv_sec != c0.modified.tv_sec) return c1.modified.tv_sec > c0.modified.tv_sec ? 1 : 0;
    // Nanoseconds decide within the same second, and a complete tie gives 0.
    return c1.modified.tv_nsec > c0.modified.tv_nsec ? 1 : 0;
}
