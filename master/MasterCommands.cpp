/*
 * Sends the master's orders to the daemons around it and answers several of the requests it
 * receives. The Master::send and enable methods hold daemon_list_lock for reading, test the slots
 * of daemonTable and queue one outbound transaction per daemon concerned. A queued transaction
 * later runs its do_command on a stream, leaves the outcome in status, and its reInit decides
 * whether it is tried again. Inbound handlers run the other way: ControlCommand reads its
 * parameters, answers, and then calls those same senders. The active scheduler list has its own
 * lock: a timer asks the central manager for it, the answer replaces it, and
 * GetScheddListInboundTransaction hands out the public part in rotating order.
 */
#include "master/MasterCommands.h"

#include "daemon/LogControlCommands.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/Failover.h"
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

// The peer of a request may be null, and a null machine prints as "unknown", so the log line of
// the control handler can pass its peer without a test.
const char* peerName(Machine* m) { return m ? m->name().c_str() : "unknown"; }
}  // namespace

// ---------------------------------------------------------------- outbound

ManagerNotifyOut::ManagerNotifyOut(Trans number, int receiver, const string& m)
    : OutboundTransAction(number, BV_SOCK_STREAM), manager(m) {
    senderKind = BV_MASTER;
    receiverKind = receiver;
}

// Writes the manager's name as the single content of the record. The same class serves three
// notices, so the transaction number picks the text of the failure line, with the region manager
// as the remaining case.
void ManagerNotifyOut::do_command() {
    BvStream& s = *stream;
    s.encode();
    if (!brev::wire::ManagerNotice{manager}.encode(s)) {
        if (number == transNumber(Trans::CM_Notify))
            dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        else if (number == transNumber(Trans::RESD_Notify))
            dprintfx(D_ALWAYS, "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n");
        else
            dprintfx(D_ALWAYS, "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n");
        status = 0;
        return;
    }
    // No answer is read: status 1 means the record was closed and sent, not that the daemon has
    // taken on the new manager.
    status = s.endofrecord(TRUE) ? 1 : 0;
}

// The shutdown test comes first, so a master that is going down gives up even with a retry left.
// Otherwise the object's own counter decides and the attempt number is ignored: with retries at 1,
// the first call finds 1 > 0 and retries, the second finds 0 and gives up.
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

// The record is empty because the transaction number is the whole order; closing the record is
// what sends it.
void PlainOrderOut::do_command() {
    stream->encode();
    stream->endofrecord(TRUE);
}

// The attempt number is ignored, so nothing here limits the repeats of an order other than
// Dumplogs.
OutboundTransAction::_reinit_rc PlainOrderOut::reInit(int) {
    return number == transNumber(Trans::Dumplogs) ? REINIT_GIVE_UP : REINIT_RETRY;
}

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(Trans::DaemonsRunsHere, BV_SOCK_STREAM), startd_runs_here(startd), schedd_runs_here(schedd) {
    senderKind = BV_MASTER;
    receiverKind = BV_NEGOTIATOR;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    // The two integers carry no labels, so their order is the message format: execution daemon
    // first, scheduler daemon second. A failure on either one sets status to 0 and leaves the
    // record unclosed.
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
    // Without a cluster configuration the port becomes 0, which the next test handles in the same
    // way as an unknown local machine.
    int port = c ? c->streamPort(kind) : 0;
    if (!m || port <= 0) {
        // Callers pass a newly created order and keep no pointer to it. As no queue takes it here,
        // one reference is taken and dropped so that the reference count can dispose of it.
        tx->get_ref("Master::queueLocal");
        tx->rel_ref("Master::queueLocal");
        return 0;
    }
    return queueTransaction(m, slot == STARTD ? "startd" : "schedd", port, tx, BV_SOCK_STREAM);
}

// The read lock covers both the slot tests and the queueing, so a writer of the daemon table
// cannot change a slot between the two. The name sent is the value of currentCM at the moment the
// notice is created; a notice already queued keeps its own copy.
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
    // Unlike the central manager notice, this one also goes to a region manager running here.
    if (daemonTable[REGMGR]) queueRegionalManager(new ManagerNotifyOut(Trans::RESD_Notify, BV_REGION_MGR, currentRESD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

// The argument is a destination: 4 is the central manager, 1 the scheduler daemon of this machine,
// 5 both. Any other value queues nothing. The central manager is not looked up in the daemon
// table, since it may run on another machine, while the local scheduler daemon must have its slot
// filled.
void Master::sendDrainCommand(int d) {
    if (noDaemons) return;
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (d == 4 || d == 5) queueNegotiator(new PlainOrderOut(Trans::DrainSchedd, BV_NEGOTIATOR));
    if ((d == 1 || d == 5) && daemonTable[SCHEDD]) queueLocal(SCHEDD, new PlainOrderOut(Trans::DrainSchedd, BV_SCHEDD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

// Uses the same destinations as sendDrainCommand, so a drain sent with a given value is undone by
// a resume with that value.
void Master::sendResumeCommand(int d) {
    if (noDaemons) return;
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    if (d == 4 || d == 5) queueNegotiator(new PlainOrderOut(Trans::ResumeSchedd, BV_NEGOTIATOR));
    if ((d == 1 || d == 5) && daemonTable[SCHEDD]) queueLocal(SCHEDD, new PlainOrderOut(Trans::ResumeSchedd, BV_SCHEDD));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

// The order goes to the central manager whichever daemons run here, so no slot is tested.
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

// The master dumps its own log buffer first and then passes the order on. The result of its own
// dump changes only the log line: a disabled (-3) or empty (-4) buffer here says nothing about the
// buffers of the other daemons. With noDaemons set, even the master's own dump is left out.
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
    // Here the central manager's slot is tested, so the order reaches that manager only if it runs
    // on this machine. This differs from drain, resume and flush, which go to it wherever it is.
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
    // The base class must run first: it receives the request and fills in applied and reset, which
    // the lines below depend on.
    InProtocolResetCommand::do_command();
    Master* m = static_cast<Master*>(arg ? arg : Master::theMaster);
    // A reset that was not applied here is not passed on, so the local daemons are not told of a
    // change the master itself did not take.
    if (applied && m) m->reset_protocol(reset.host, reset.version);
}

// Sends the host and its protocol version to the local daemons whose slots are filled, each in a
// transaction of its own, so a failure towards one does not hold back the others.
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
    // Only the value 1 travels as 1; every other value is sent as 0, in step with the on or off in
    // the log line above.
    Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
    if (!stream->route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    disposeElement(e);
    status = stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
        return;
    }
    // The stream is turned round to read the daemon's answer. The value of the reply is not
    // examined: receiving it and skipping to the end of its record is what makes the command
    // succeed. An unreadable answer leaves status at 0.
    stream->decode();
    int reply = -1;
    status = stream->route(reply);
    if (status) status = stream->skiprecord();
}

// Compares the attempt number with the limit given at creation: with the default of 3, attempt 2
// is retried and attempt 3 gives up.
OutboundTransAction::_reinit_rc BinaryControlCommand::reInit(int attempt) {
    return attempt < retries_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

namespace {
// One switch to the daemons of this machine that take it, in the order: execution daemon,
// scheduler daemon, central manager, region manager (the last two only for `managers`).
void sendSwitch(Master* m, Trans number, int value, bool startd, bool managers) {
    // Callers must not hold the list lock for this purpose themselves, as it is taken and released
    // here. The scheduler daemon has no flag because every switch concerns it; the two flags add
    // the execution daemon and the managers.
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

// Returns whether this process was printing before the call, 1 or 0, and 1 when there is no
// printer. The daemons get the switch even if the master's own logging is already in the wanted
// state.
int Master::enableLogs(int on) {
    sendSwitch(this, Trans::ControlLogging, on, true, true);
    Printer* p = Printer::defPrinter();
    if (!p) return 1;
    int was = p->printing() ? 1 : 0;
    if (was && on == 0) {
        // The last line is written before printing is disabled, or it would be lost; for the same
        // reason the resume line below comes after printing is enabled again.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on != 0) {
        p->enablePrint((uint64_t)on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

// The daemons are told in any case, but the master changes its own setting only when a cluster
// configuration is loaded.
void Master::enableSavelogs(int on) {
    sendSwitch(this, Trans::ControlSavelogs, on, true, true);
    if (BvConfig::this_cluster) {
        dprintfx(D_ALWAYS, on == 0 ? "Request received to disable save logs\n" : "Request received to resume save logs\n");
        brev::setSavingLogs(on != 0);
    }
}

// With both flags false the switch goes to the local scheduler daemon alone.
void Master::enableAccounting(int on) { sendSwitch(this, Trans::ControlAccounting, on, false, false); }

void Master::enableReservationAccounting(int on) {
    sendSwitch(this, Trans::ControlReservationAccounting, on, false, false);
}

// Sends the class list to the central manager, the one destination known here (4); any other value
// is logged and dropped. The reference taken on entry keeps the parameters alive until the last
// line, and the queued order holds its own, so it can outlive this call.
void Master::sendDrainClassCommand(int d, CtlParms* p) {
    p->get_ref(__PRETTY_FUNCTION__);
    // Only the first name is examined: a list whose first entry is empty counts as empty, whatever
    // follows it.
    if (p->classNames.count() == 0 || p->classNames[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
    } else {
        brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
        if (d == 4)
            queueNegotiator(new DrainClassCommand(p));
        else
            dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
        brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    }
    p->rel_ref(__PRETTY_FUNCTION__);
}

// The counterpart of sendDrainClassCommand, with the same test of the first name and the same
// single destination. Despite the wording of the log line, the order goes to the central manager.
void Master::sendResumeClassCommand(int d, CtlParms* p) {
    p->get_ref(__PRETTY_FUNCTION__);
    if (p->classNames.count() == 0 || p->classNames[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
        if (d == 4)
            queueNegotiator(new ResumeClassCommand(p));
        else
            dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
        brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    }
    p->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendAcctEventCommand(CtlParms* p) {
    p->get_ref(__PRETTY_FUNCTION__);
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    // The order takes its own reference on the parameters when it is created, so releasing this
    // method's reference below does not take them away from a send that is still waiting.
    if (daemonTable[STARTD]) queueLocal(STARTD, new AcctEventCommand(p));
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    p->rel_ref(__PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- Control

void master::ControlCommand::do_command() {
    Master* m = Master::theMaster;
    CtlParms* p = new CtlParms;
    // This reference belongs to the handler, and every way out of the method must release it once:
    // the failed read, the refused sender and the normal end.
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
    // An unknown identity fails at once, without the administrator list being consulted for its
    // name.
    bool ok = who.known && senderIsAdministrator(string(who.user.c_str()));
    if (!ok) dprintfx(D_ALWAYS, "Only the Brevane administrator is permitted to issue control commands.\n");
    // The sender learns only whether the command was accepted, 0 or -1. The answer goes out before
    // the command is carried out, so a shutdown or restart cannot cut it off, and 0 does not mean
    // that the work is finished.
    int reply = ok ? 0 : -1;
    stream.encode();
    status = stream.route(reply) ? 1 : 0;
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
    // A refused sender has had its -1 by now, and nothing below may run for it. This test guards
    // every command in the switch, so new cases belong after it.
    if (!ok || !m) {
        p->rel_ref("ControlCommand");
        return;
    }
    // Indexed by the control code, so the position of each word matters: 6 gives DRAINSCHEDD and
    // 19 gives DUMPLOGS. A null entry marks a code that is not handled here.
    static const char* const words[] = {nullptr,        "SHUTDOWN", "RECYCLE",      "RECONFIG", "DRAIN",
                                        "DRAINSTARTD",  "DRAINSCHEDD", "DRAINCLASS", "FLUSH",    nullptr,
                                        "SUSPEND",      "RESUME",   "RESUMESTARTD", "RESUMESCHEDD",
                                        "RESUMECLASS",  "CAPTURE",  nullptr,        nullptr,    nullptr,
                                        "DUMPLOGS"};
    int code = p->controlCode();
    // The range test must come before the lookup, since the code arrives in the message and may be
    // negative or above 19.
    const char* word = code >= 0 && code <= 19 ? words[code] : nullptr;
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", word ? word : "unknown",
             who.user.c_str(), (int)who.uid, peerName(peer));
    // A code without a word becomes -1 and falls to the default, so a new command needs both a
    // word in the table and a case here. Code 9, for example, is logged as "unknown" and does
    // nothing.
    switch (word ? code : -1) {
        case 1: m->shutdownCmd(); break;
        case 2: m->restart_master(); break;
        case 3: m->reconfigCmd(); break;
        // The codes are translated into the senders' destinations: 4 and 5 both go to the central
        // manager (4), and 6 goes to the local scheduler daemon (1). The resume codes 11, 12 and
        // 13 follow the same pattern.
        case 4:
        case 5: m->sendDrainCommand(4); break;
        case 6: m->sendDrainCommand(1); break;
        case 7: m->sendDrainClassCommand(4, p); break;
        case 8: m->sendFlushCommand(); break;
        case 10: m->sendSuspendCommand(); break;
        case 11:
        case 12: m->sendResumeCommand(4); break;
        case 13: m->sendResumeCommand(1); break;
        case 14: m->sendResumeClassCommand(4, p); break;
        case 15: m->sendAcctEventCommand(p); break;
        case 19: m->sendDumplogsCommand(); break;
        default: break;
    }
    // Orders queued with these parameters hold their own references, so this release ends only the
    // handler's use of them.
    p->rel_ref("ControlCommand");
}

// ---------------------------------------------------------------- who may send a role's traffic

std::vector<string> Master::managerCandidates(ManagerRole role) {
    // Region manager candidates are collected by the failover code from the cluster configuration;
    // the other roles keep the base class's answer.
    if (role == ManagerRole::Region) return MasterFailover::allRegionManagers(BvConfig::this_cluster);
    return BvNetProcess::managerCandidates(role);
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
    // Without a master object the list is empty and the caller still gets a well-formed answer, an
    // array with no names. Each call also moves the rotation on, so successive callers see a
    // different scheduler first.
    std::vector<string> names = m ? m->getActivePublicSchedds() : std::vector<string>();
    dprintfx(kTrans, "@@@ GetScheddListTx\n");
    ArrayElement* a = static_cast<ArrayElement*>(Element::allocate_array(BV_STRING));
    for (const string& n : names) a->append(Element::allocate_string(n));
    stream.encode();
    Element* e = a;
    status = stream.route(e) ? 1 : 0;
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
    // The array was allocated here and is given back whether or not the send succeeded.
    e->deallocate();
}

// ---------------------------------------------------------------- active schedulers

void Master::setActiveSchedds(SimpleVector<BvMachine*>& list) {
    // Clearing and refilling happen under one write lock, so a reader holding the read lock sees
    // the old list or the new one and not a half-filled one.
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
        // A machine without a stanza in the cluster configuration is not public; one with a stanza
        // is public unless SCHEDD_PUBLIC says otherwise.
        BvMachineStanza* s = c && m ? c->machine(m->name()) : nullptr;
        return s && s->boolValue("SCHEDD_PUBLIC", true);
    };
    // Each call starts one place after the scheduler that came first last time, wrapping to 0 at
    // the end. With three schedulers and the index at 0, the search starts at 1; if 1 is not
    // public and 2 is, the answer is 2, then 0 if that is public, and the next call starts at 0.
    ++rotationIndex;
    if (rotationIndex >= n) rotationIndex = 0;
    int found = -1;
    // With an empty list the loop does not run, which also keeps the modulo by n away from zero.
    for (int k = 0; k < n; ++k) {
        int pos = (rotationIndex + k) % n;
        if (isPublic(activeSchedds[pos])) {
            found = pos;
            break;
        }
    }
    if (found < 0) {
        // With no public scheduler the index goes to -1, so the increment of the next call starts
        // the search at 0.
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
    // The interval is set to 0 before the wait, so that no new tick is scheduled while a running
    // one is waited for. Both steps must come before the object goes, because the tick uses it.
    update_interval(0);
    wait_till_inactive();
}

// While the central manager is active here: one request for the active schedulers per tick,
// at a period that doubles from 5 seconds up to 10 minutes.
void ScheddHostTimer::IntervalAction() {
    if (Master::theMaster) Master::theMaster->queueNegotiator(new GetActiveScheddsOutboundTransaction());
    int ms = interval();
    // From 5000 ms the period goes 10000, 20000 and so on to 320000, whose double of 640000 is cut
    // to 600000; from then on it is left alone. The test for a positive value keeps a timer that
    // was stopped with 0 from being set going again.
    if (ms > 0 && ms < 600000) setNextInterval(std::min(ms * 2, 600000));
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(Trans::GetActiveSchedds, BV_SOCK_STREAM) {
    senderKind = BV_MASTER;
    receiverKind = BV_NEGOTIATOR;
}

void GetActiveScheddsOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
    stream->decode();
    brev::wire::ActiveScheddList answer;
    if (!answer.decode(*stream)) {
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
        status = 0;
        return;
    }
    stream->skiprecord();
    SimpleVector<BvMachine*> list(0, 5);
    // A name that does not lead to a known BvMachine is left out. Assigning at index size()
    // appends, so the list has no gaps.
    for (const string& name : answer.names)
        if (BvMachine* m = dynamic_cast<BvMachine*>(Machine::find_machine(name.c_str(), 0))) list[list.size()] = m;
    // An answer with no usable machine leaves the previous list in place rather than emptying it.
    if (list.size() > 0 && Master::theMaster) {
        dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", list.size());
        Master::theMaster->setActiveSchedds(list);
    }
}
