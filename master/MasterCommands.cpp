#include "master/MasterCommands.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "wire/Element.h"
#include "model/Machine.h"
#include "wire/RequestCredential.h"
#include "wire/BvStream.h"
#include "daemon/ManagerNotice.h"
#include "thread/Thread.h"
#include "wire/ManagerMessages.h"
#include "daemon/MachineQueue.h"

using brev::DaemonKind;

namespace {
constexpr uint64_t kTrans = D_TRANSACTION;

const char* peerName(Machine* m) { return m ? m->name().c_str() : "unknown"; }
}  // namespace

// ---------------------------------------------------------------- outbound

ManagerNotifyOut::ManagerNotifyOut(Trans number, int receiver, const string& m)
    : OutboundTransAction(number, BV_SOCK_STREAM), manager(m) {
    senderKind = BV_MASTER;
    receiverKind = receiver;
}

void ManagerNotifyOut::do_command() {
    BvStream& s = *stream;
    s.encode();
    if (!brev::wire::ManagerNotice{manager}.encode(s)) {
        dprintfx(D_ALWAYS, number == transNumber(Trans::CM_Notify) ? "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n"
                                    : "MasterRESDnotifyStreamCommandOut: Cannot send Resource Manager Name.\n");
        status = 0;
        return;
    }
    status = s.endofrecord(TRUE) ? 1 : 0;
}

OutboundTransAction::_reinit_rc ManagerNotifyOut::reInit(int) {
    if (Master::theMaster && Master::theMaster->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", transaction_name(number));
        return REINIT_GIVE_UP;
    }
    return retries-- > 0 ? REINIT_RETRY : REINIT_GIVE_UP;
}

int ManagerNotifyOut::set_thread_control() {
    Thread::loseControl();
    return 1;
}

PlainOrderOut::PlainOrderOut(Trans number, int receiver) : OutboundTransAction(number, BV_SOCK_STREAM) {
    senderKind = BV_MASTER;
    receiverKind = receiver;
}

void PlainOrderOut::do_command() {
    stream->encode();
    stream->endofrecord(TRUE);
}

OutboundTransAction::_reinit_rc PlainOrderOut::reInit(int) {
    return number == transNumber(Trans::Dumplogs) ? REINIT_GIVE_UP : REINIT_RETRY;
}

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(Trans::DaemonsRunsHere, BV_SOCK_STREAM), startd_runs_here(startd), schedd_runs_here(schedd) {
    senderKind = BV_MASTER;
    receiverKind = BV_NEGOTIATOR;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    BvStream& s = *stream;
    s.encode();
    if (!s.route(startd_runs_here)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        status = 0;
        return;
    }
    if (!s.route(schedd_runs_here)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        status = 0;
        return;
    }
    status = s.endofrecord(TRUE) ? 1 : 0;
}

// ---------------------------------------------------------------- senders of the master

int Master::queueLocal(int slot, OutboundTransAction* tx) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    DaemonKind kind = slot == STARTD ? DaemonKind::Startd : DaemonKind::Schedd;
    int port = c ? c->streamPort(kind) : 0;
    if (!m || port <= 0) {
        tx->get_ref("Master::queueLocal");
        tx->rel_ref("Master::queueLocal");
        return 0;
    }
    return queueTransaction(m, slot == STARTD ? "startd" : "schedd", port, tx, BV_SOCK_STREAM);
}

void Master::sendLocalCMnotifications() {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemonTable[STARTD]) queueLocal(STARTD, new ManagerNotifyOut(Trans::CM_Notify, BV_STARTD, currentCM));
    if (daemonTable[SCHEDD]) queueLocal(SCHEDD, new ManagerNotifyOut(Trans::CM_Notify, BV_SCHEDD, currentCM));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

void Master::sendLocalRESDnotifications() {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemonTable[STARTD]) queueLocal(STARTD, new ManagerNotifyOut(Trans::RESD_Notify, BV_STARTD, currentRESD));
    if (daemonTable[SCHEDD]) queueLocal(SCHEDD, new ManagerNotifyOut(Trans::RESD_Notify, BV_SCHEDD, currentRESD));
    if (daemonTable[REGMGR]) queueRegionalManager(new ManagerNotifyOut(Trans::RESD_Notify, BV_REGION_MGR, currentRESD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

// A local daemon could not reach the central manager. A daemon that names another
// manager than ours is told the current one again; taking the role over belongs to the
// failover of the manager roles.
void Master::cm_timeout(const string& name) {
    dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", name.c_str());
    if (name != currentCM) {
        dprintfx(D_FULLDEBUG,
                 "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
                 currentCM.c_str());
        sendLocalCMnotifications();
        return;
    }
    if (DaemonProcess* d = daemonIn(CM)) {
        d->rel_ref("Master::cm_timeout");
        string text = string::format("A local Brevane daemon was unable to connect to the central manager on %s.\n",
                                     BvConfig::localHostName().c_str());
        mail_to_admin("Brevane Problem\n", text.c_str(), 0);
        dprintfx(D_ALWAYS, "%s", text.c_str());
    }
}

void Master::resd_timeout(const string& name) {
    dprintfx(D_FULLDEBUG, "Received timeout on resource manager \"%s\"\n",
             name.c_str());
    if (name != currentRESD) {
        dprintfx(D_FULLDEBUG,
                 "A daemon's resource manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
                 currentRESD.c_str());
        sendLocalRESDnotifications();
        return;
    }
    if (DaemonProcess* d = daemonIn(RESMGR)) {
        d->rel_ref("Master::resd_timeout");
        string text = string::format("A local Brevane daemon was unable to connect to the resource manager on %s.\n",
                                     BvConfig::localHostName().c_str());
        mail_to_admin("Brevane Problem\n", text.c_str(), 0);
        dprintfx(D_ALWAYS, "%s", text.c_str());
    }
}

void Master::sendDrainCommand(int d) {
    if (noDaemons) return;
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (d == 4 || d == 5) queueNegotiator(new PlainOrderOut(Trans::DrainSchedd, BV_NEGOTIATOR));
    if ((d == 1 || d == 5) && daemonTable[SCHEDD]) queueLocal(SCHEDD, new PlainOrderOut(Trans::DrainSchedd, BV_SCHEDD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

void Master::sendResumeCommand(int d) {
    if (noDaemons) return;
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (d == 4 || d == 5) queueNegotiator(new PlainOrderOut(Trans::ResumeSchedd, BV_NEGOTIATOR));
    if ((d == 1 || d == 5) && daemonTable[SCHEDD]) queueLocal(SCHEDD, new PlainOrderOut(Trans::ResumeSchedd, BV_SCHEDD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

void Master::sendFlushCommand() {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    queueNegotiator(new PlainOrderOut(Trans::FlushSchedd, BV_NEGOTIATOR));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

void Master::sendSuspendCommand() {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (daemonTable[STARTD]) queueLocal(STARTD, new PlainOrderOut(Trans::SuspendStartd, BV_STARTD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

void Master::sendDumplogsCommand() {
    static const char* fn = "void Master::sendDumplogsCommand()";
    if (noDaemons) return;
    if (Printer* p = Printer::defPrinter()) {
        int rc = p->dumpLogsToFile();
        if (rc == -3)
            dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", fn);
        else if (rc == -4)
            dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", fn);
        else if (rc != 0)
            dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", fn);
    }
    brev::lockRead(daemon_list_lock, "void Master::sendDumplogsCommand()", "daemon_list_lock");
    if (daemonTable[CM]) queueNegotiator(new PlainOrderOut(Trans::Dumplogs, BV_NEGOTIATOR));
    if (daemonTable[SCHEDD]) queueLocal(SCHEDD, new PlainOrderOut(Trans::Dumplogs, BV_SCHEDD));
    if (daemonTable[STARTD]) queueLocal(STARTD, new PlainOrderOut(Trans::Dumplogs, BV_STARTD));
    if (daemonTable[REGMGR]) queueRegionalManager(new PlainOrderOut(Trans::Dumplogs, BV_REGION_MGR));
    if (daemonTable[RESMGR]) queueResourceManager(new PlainOrderOut(Trans::Dumplogs, BV_RESOURCE_MGR));
    brev::unlock(daemon_list_lock, "void Master::sendDumplogsCommand()", "daemon_list_lock");
}

// ---------------------------------------------------------------- ProtocolReset

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ProtocolReset\n");
    InProtocolResetCommand::do_command();
    Master* m = static_cast<Master*>(arg ? arg : Master::theMaster);
    if (applied && m) m->reset_protocol(reset.host, reset.version);
}

void Master::reset_protocol(const string& host, int version) {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    // The order of the slots: central manager, execution daemon, scheduler daemon, resource
    // manager, region manager; the keyboard daemon gets none.
    if (daemonTable[CM]) queueNegotiator(new OutProtocolResetCommand(BV_NEGOTIATOR, host, version));
    if (daemonTable[STARTD]) queueLocal(STARTD, new OutProtocolResetCommand(BV_STARTD, host, version));
    if (daemonTable[SCHEDD]) queueLocal(SCHEDD, new OutProtocolResetCommand(BV_SCHEDD, host, version));
    if (daemonTable[RESMGR]) queueResourceManager(new OutProtocolResetCommand(BV_RESOURCE_MGR, host, version));
    if (daemonTable[REGMGR]) queueRegionalManager(new OutProtocolResetCommand(BV_REGION_MGR, host, version));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

// ---------------------------------------------------------------- the on/off switches

BinaryControlCommand::BinaryControlCommand(Trans number, int receiver, int value, int retries)
    : OutboundTransAction(number, BV_SOCK_STREAM), value_(value), retries_(retries) {
    senderKind = BV_MASTER;
    receiverKind = receiver;
}

void BinaryControlCommand::do_command() {
    const char* name = transaction_name(number);
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
    stream->encode();
    Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
    if (!stream->route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    disposeElement(e);
    status = stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
        return;
    }
    stream->decode();
    int reply = -1;
    status = stream->route(reply);
    if (status) status = stream->skiprecord();
}

OutboundTransAction::_reinit_rc BinaryControlCommand::reInit(int attempt) {
    return attempt < retries_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

namespace {
// One switch to the daemons of this machine that take it, in the order: execution daemon,
// scheduler daemon, central manager, region manager (the last two only for `managers`).
void sendSwitch(Master* m, Trans number, int value, bool startd, bool managers) {
    brev::lockRead(m->daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (startd && m->daemonTable[Master::STARTD])
        m->queueLocal(Master::STARTD, new BinaryControlCommand(number, BV_STARTD, value));
    if (m->daemonTable[Master::SCHEDD]) m->queueLocal(Master::SCHEDD, new BinaryControlCommand(number, BV_SCHEDD, value));
    if (managers && m->daemonTable[Master::CM])
        m->queueNegotiator(new BinaryControlCommand(number, BV_NEGOTIATOR, value));
    if (managers && m->daemonTable[Master::REGMGR])
        m->queueRegionalManager(new BinaryControlCommand(number, BV_REGION_MGR, value));
    brev::unlock(m->daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}
}  // namespace

int Master::enableLogs(int on) {
    sendSwitch(this, Trans::ControlLogging, on, true, true);
    Printer* p = Printer::defPrinter();
    if (!p) return 1;
    int was = p->printing() ? 1 : 0;
    if (was && on == 0) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on != 0) {
        p->enablePrint((uint64_t)on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

void Master::enableSavelogs(int on) {
    sendSwitch(this, Trans::ControlSavelogs, on, true, true);
    // Saving log files is not built here, so there is no saved-logs switch to set.
    if (BvConfig::this_cluster)
        dprintfx(D_ALWAYS, on == 0 ? "Request received to disable save logs\n" : "Request received to resume save logs\n");
}

void Master::enableAccounting(int on) { sendSwitch(this, Trans::ControlAccounting, on, false, false); }

void Master::enableReservationAccounting(int on) {
    sendSwitch(this, Trans::ControlReservationAccounting, on, false, false);
}

namespace {
void sendClassCommand(Master* m, Trans number, int d, CtlParms* p) {
    bool empty = p->classNames.count() == 0 || p->classNames[0].empty();
    if (empty) {
        dprintfx(D_ALWAYS, number == Trans::DrainClass
                           ? "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n"
                           : "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
        return;
    }
    brev::lockRead(m->daemon_list_lock, "Master::sendClassCommand", "daemon_list_lock");
    if (d == 4)
        m->queueNegotiator(new ParmsOrderOut(number, BV_MASTER, BV_NEGOTIATOR, p));
    else
        dprintfx(D_FULLDEBUG,
                 number == Trans::DrainClass ? "Unknown destination for the DRAINCLASS command \n"
                              : "Unknown destination for the RESUMECLASS command \n");
    brev::unlock(m->daemon_list_lock, "Master::sendClassCommand", "daemon_list_lock");
}
}  // namespace

// ---------------------------------------------------------------- Control

void master::ControlCommand::do_command() {
    Master* m = Master::theMaster;
    CtlParms* p = new CtlParms;
    p->get_ref("ControlCommand");
    dprintfx(kTrans, "@@@ Control\n");
    stream.decode();
    if (!stream.route(static_cast<Element&>(*p))) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        p->rel_ref("ControlCommand");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    // The sender's user is the credential's, never the one the message names: it must be a
    // configured administrator.
    const brev::PeerIdentity& who = brev::requestIdentity();
    bool ok = who.known && senderIsAdministrator(string(who.user.c_str()));
    if (!ok) dprintfx(D_ALWAYS, "Only the Brevane administrator is permitted to issue control commands.\n");
    int reply = ok ? 0 : -1;
    stream.encode();
    status = stream.route(reply) ? 1 : 0;
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
    if (!ok || !m) {
        p->rel_ref("ControlCommand");
        return;
    }
    static const char* const words[] = {nullptr,        "SHUTDOWN", "RECYCLE",      "RECONFIG", "DRAIN",
                                        "DRAINSTARTD",  "DRAINSCHEDD", "DRAINCLASS", "FLUSH",    nullptr,
                                        "SUSPEND",      "RESUME",   "RESUMESTARTD", "RESUMESCHEDD",
                                        "RESUMECLASS",  "CAPTURE",  nullptr,        nullptr,    nullptr,
                                        "DUMPLOGS"};
    int code = p->controlCode();
    const char* word = code >= 0 && code <= 19 ? words[code] : nullptr;
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", word ? word : "unknown",
             who.user.c_str(), (int)who.uid, peerName(peer));
    switch (word ? code : -1) {
        case 1: m->shutdownCmd(); break;
        case 2: m->restart_master(); break;
        case 3: m->reconfigCmd(); break;
        case 4:
        case 5: m->sendDrainCommand(4); break;
        case 6: m->sendDrainCommand(1); break;
        case 7: sendClassCommand(m, Trans::DrainClass, 4, p); break;
        case 8: m->sendFlushCommand(); break;
        case 10: m->sendSuspendCommand(); break;
        case 11:
        case 12: m->sendResumeCommand(4); break;
        case 13: m->sendResumeCommand(1); break;
        case 14: sendClassCommand(m, Trans::ResumeClass, 4, p); break;
        case 15: {
            brev::lockRead(m->daemon_list_lock, "Master::sendAcctEventCommand", "daemon_list_lock");
            if (m->daemonTable[Master::STARTD]) m->queueLocal(Master::STARTD, new ParmsOrderOut(Trans::AcctEventStartd, BV_MASTER, BV_STARTD, p));
            brev::unlock(m->daemon_list_lock, "Master::sendAcctEventCommand", "daemon_list_lock");
            break;
        }
        case 19: m->sendDumplogsCommand(); break;
        default: break;
    }
    p->rel_ref("ControlCommand");
}

// ---------------------------------------------------------------- CMtimeout, RESDtimeout

void CMtimeoutCommand::do_command() {
    dprintfx(D_FULLDEBUG, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
             peerName(peer));
    dprintfx(kTrans, "@@@ CMtimeout machine %s\n", peerName(peer));
    string name;
    stream.decode();
    if (!stream.route(name)) {
        dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
             name.c_str());
    if (Master::theMaster) Master::theMaster->cm_timeout(name);
}

void RESDtimeoutCommand::do_command() {
    dprintfx(D_FULLDEBUG,
             "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n", peerName(peer));
    dprintfx(kTrans, "@@@ RESDtimeout machine %s\n", peerName(peer));
    string name;
    stream.decode();
    if (!stream.route(name)) {
        dprintfx(D_ALWAYS, "RESD_TIMEOUT: Cannot receive resource manager name.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG,
             "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n", name.c_str());
    if (Master::theMaster) Master::theMaster->resd_timeout(name);
}

// ---------------------------------------------------------------- manager notices

// The command table's rule has admitted the sender: this machine or a candidate of the role.
// From this machine the notice is the local manager announcing itself: its body is not read
// and the local daemons are told the current manager.
int Master::managerNoticeFromHere(ManagerRole role, Machine* peer) {
    if (role == ManagerRole::Region) return 0;  // the master takes no region manager notice
    bool central = role == ManagerRole::Central;
    dprintfx(D_FULLDEBUG, "%s: Received %s notice from machine = %s\n",
             managerNoticeWord(role), central ? "CM" : "RESD", peerName(peer));
    dprintfx(kTrans, "@@@ %snotify machine %s\n", central ? "CM" : "RESD", peerName(peer));
    if (!peerIsMachine(peer, thisMachineName())) return 0;
    dprintfx(D_FULLDEBUG,
             "%s: Notification received from local %s. Forwarding notifications to the cluster.\n",
             managerNoticeWord(role), central ? "CM" : "RESD");
    if (central)
        sendLocalCMnotifications();
    else
        sendLocalRESDnotifications();
    return 1;
}

// A candidate of the role named the new manager.
void Master::managerNamed(ManagerRole role, const string& name, Machine*) {
    if (role == ManagerRole::Region) return;
    SemaphoreConfig::p();
    if (role == ManagerRole::Central) {
        currentCM = name;
        cmChange(name);
    } else {
        currentRESD = name;
        resdChange(name);
    }
    SemaphoreConfig::v();
    if (role == ManagerRole::Central)
        sendLocalCMnotifications();
    else
        sendLocalRESDnotifications();
}

// ---------------------------------------------------------------- DisableSavelog, GetScheddListTx

void DisableSavelogCommandIn::do_command() {
    Master* m = Master::theMaster;
    dprintfx(kTrans, "@@@ DisableSavelog\n");
    // The notice is taken before the mail goes: a reconfiguration while the mail is sent sets
    // it again for the next report, and two reports at once mail once.
    if (!m || !m->savelogNotice.exchange(0)) return;
    const char* fn = "virtual void DisableSavelogCommandIn::do_command()";
    string text = string::format(
        "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is disabled.\n",
        m->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", fn);
    m->mail_to_admin("Brevane Problem\n", text.c_str(), 0);
}

void GetScheddListInboundTransaction::do_command() {
    Master* m = Master::theMaster;
    std::vector<string> names = m ? m->getActivePublicSchedds() : std::vector<string>();
    dprintfx(kTrans, "@@@ GetScheddListTx\n");
    ArrayElement* a = static_cast<ArrayElement*>(Element::allocate_array(BV_STRING));
    for (const string& n : names) a->append(Element::allocate_string(n));
    stream.encode();
    Element* e = a;
    status = stream.route(e) ? 1 : 0;
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
    e->deallocate();
}

// ---------------------------------------------------------------- active schedulers

void Master::setActiveSchedds(SimpleVector<BvMachine*>& list) {
    brev::lockWrite(activeScheddLock, __PRETTY_FUNCTION__);
    activeSchedds.clear();
    for (int i = 0; i < list.size(); ++i) activeSchedds[i] = list[i];
    brev::unlock(activeScheddLock, __PRETTY_FUNCTION__);
}

std::vector<string> Master::getActivePublicSchedds() {
    std::vector<string> out;
    brev::lockRead(activeScheddLock, __PRETTY_FUNCTION__);
    int n = activeSchedds.size();
    BvCluster* c = BvConfig::this_cluster;
    auto isPublic = [c](BvMachine* m) {
        BvMachineStanza* s = c && m ? c->machine(m->name()) : nullptr;
        return s && s->boolValue("SCHEDD_PUBLIC", true);
    };
    ++rotationIndex;
    if (rotationIndex >= n) rotationIndex = 0;
    int found = -1;
    for (int k = 0; k < n; ++k) {
        int pos = (rotationIndex + k) % n;
        if (isPublic(activeSchedds[pos])) {
            found = pos;
            break;
        }
    }
    if (found < 0) {
        rotationIndex = -1;
    } else {
        rotationIndex = found;
        for (int k = 0; k < n; ++k) {
            BvMachine* mm = activeSchedds[(found + k) % n];
            if (isPublic(mm)) out.push_back(mm->name());
        }
    }
    brev::unlock(activeScheddLock, __PRETTY_FUNCTION__);
    return out;
}

ScheddHostTimer::~ScheddHostTimer() {
    update_interval(0);
    wait_till_inactive();
}

// Asking the central manager for the active schedulers belongs to the central manager
// role's failover, which arms this timer; until then it does nothing.
void ScheddHostTimer::IntervalAction() {}
