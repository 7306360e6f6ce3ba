/*
 * Takes in a notice that names a new manager, and sends the report that a manager could not be
 * reached. For an incoming notice the number on the stream fixes the role, and the role picks the
 * log words and the list of configured candidates. A name goes on to the daemon's managerNamed()
 * only when it matches one of those candidates. The outgoing report writes the manager's name and
 * closes the record.
 */
#include "daemon/ManagerNotice.h"

#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "daemon/BvNetProcess.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"

ManagerRole managerRoleOf(int number) {
    if (number == transNumber(Trans::RESD_Notify)) return ManagerRole::Resource;
    if (number == transNumber(Trans::RegMgrNotify)) return ManagerRole::Region;
    return ManagerRole::Central;
}

const char* managerNoticeWord(ManagerRole role) {
    switch (role) {
        case ManagerRole::Central: return "CM_NOTIFY";
        case ManagerRole::Resource: return "RESD_NOTIFY";
        case ManagerRole::Region: return "REGION_MGR_NOTIFY";
    }
    return "NOTIFY";
}

const char* managerRoleText(ManagerRole role) {
    switch (role) {
        case ManagerRole::Central: return "central manager";
        case ManagerRole::Resource: return "resource manager";
        case ManagerRole::Region: return "region manager";
    }
    return "manager";
}

void ManagerNoticeIn::do_command() {
    ManagerRole role = managerRoleOf(routeNumber(stream.routeWord()));
    BvNetProcess* p = BvNetProcess::theBvNetProcess;
    const char* word = managerNoticeWord(role);
    const char* from = peer ? peer->name().c_str() : "an unknown machine";
    if (!p) {
        status = 0;
        return;
    }
    // The daemon is asked before anything is read from the stream. When it answers true the
    // handler ends here, with the name still undecoded and status unchanged.
    if (p->managerNoticeFromHere(role, peer)) return;
    brev::wire::ManagerNotice notice;
    stream.decode();
    if (!notice.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the %s name from %s.\n", word, managerRoleText(role), from);
        status = 0;
        return;
    }
    const string& name = notice.manager;
    if (name.empty()) {
        dprintfx(D_ALWAYS, "%s: Notice from %s names no %s; ignored.\n", word, from, managerRoleText(role));
        return;
    }
    // Only candidates for this role count: a region manager's name in a resource manager notice is
    // refused unless it is listed for both. A refusal leaves status as it was, unlike a notice
    // that cannot be read.
    bool candidate = false;
    for (const string& c : p->managerCandidates(role))
        if (brev::machineNameCompare(c.str(), name.str()) == 0) candidate = true;
    if (!candidate) {
        dprintfx(D_ALWAYS, "%s: Notice from %s naming %s refused: it is no configured %s; the current one is kept.\n",
                 word, from, name.c_str(), managerRoleText(role));
        return;
    }
    dprintfx(D_ALWAYS, "%s: Received new %s %s.\n", word, managerRoleText(role), name.c_str());
    p->managerNamed(role, name, peer);
}

ManagerTimeoutOut::ManagerTimeoutOut(Trans number, int sender, const string& m)
    : OutboundTransAction(number, BV_SOCK_STREAM), manager(m) {
    senderKind = sender;
    receiverKind = BV_MASTER;
}

void ManagerTimeoutOut::do_command() {
    stream->encode();
    status = brev::wire::ManagerTimeoutReport{manager}.encode(*stream) ? 1 : 0;
    // Closing the record is part of sending: status is 1 only when the name was encoded and the
    // record was closed as well.
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}
