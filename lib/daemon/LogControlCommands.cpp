/*
 * Carries out orders about the process's log and sends the notice that saving failed. The two
 * switch orders share one path: readSwitch takes the value, the handler applies it, and the result
 * of answerOne becomes the status. When the value cannot be read, nothing is changed, the status
 * is 0 and no answer is sent. Two process-wide atomics hold the saving flag and the print setting
 * to restore.
 */
#include "daemon/LogControlCommands.h"

#include <atomic>

#include "core/Log.h"
#include "core/Printer.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

namespace {
std::atomic<bool> savingLogs_{true};
// The print setting a daemon had when ControlLogging turned its log off, given back when it
// is turned on again.
std::atomic<uint64_t> printingBeforeOff_{0};

// Reads the order's one integer element: false (with a log line) when there is none.
bool readSwitch(BvStream& stream, const char* order, int& value) {
    stream.decode();
    Element* e = nullptr;
    bool ok = Element::route_decode(stream, e) && e && e->type() == BV_INTEGER && e->to_int(value);
    // e can be set although the element has the wrong type, so it is disposed of on failure too.
    if (e) disposeElement(e);
    if (!ok) dprintfx(D_ALWAYS, "%s: Error routing control value for %s\n", dprintf_command(), order);
    return ok;
}

int answerOne(BvStream& stream) {
    stream.encode();
    int one = 1;
    return stream.route(one) && stream.endofrecord(TRUE);
}
}  // namespace

namespace brev {
bool savingLogs() { return savingLogs_.load(); }
void setSavingLogs(bool on) {
    savingLogs_.store(on);
    // The flag above is stored even when there is no Printer to tell.
    if (Printer* p = Printer::defPrinter()) p->enableSave(on);
}
}  // namespace brev

void ControlLoggingCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ControlLogging\n");
    int v = 0;
    if (!readSwitch(stream, "ControlLogging", v)) {
        status = 0;
        return;
    }
    if (Printer* p = Printer::defPrinter()) {
        uint64_t was = p->printing();
        // Acts on a change only: a repeated off finds printing at 0 and so leaves the remembered
        // setting alone.
        if (was && v == 0) {
            dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
            printingBeforeOff_.store(was);
            p->enablePrint(0);
        } else if (!was && v != 0) {
            uint64_t before = printingBeforeOff_.exchange(0);
            // A setting of 5 that was turned off comes back as 5 when the order's value is 1; with
            // none remembered, that 1 itself becomes the setting.
            p->enablePrint(before ? before : (uint64_t)v);
            dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
        }
    }
    // Also reached when there is no Printer or nothing changed, so the sender still gets its
    // answer.
    status = answerOne(stream);
}

void ControlSavelogsCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ ControlSavelogs\n");
    int v = 0;
    if (!readSwitch(stream, "ControlSavelogs", v)) {
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, v == 0 ? "Request received to disable save logs\n" : "Request received to resume save logs\n");
    brev::setSavingLogs(v != 0);
    status = answerOne(stream);
}

void DumplogsCommandIn::do_command() {
    dprintfx(D_TRANSACTION, "@@@ Dumplogs\n");
    stream.decode();
    // Done before the Printer check, so that the record is passed over on either path.
    stream.skiprecord();
    Printer* p = Printer::defPrinter();
    if (!p) return;
    int rc = p->dumpLogsToFile();
    if (rc == -3) dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", dprintf_command());
    else if (rc == -4) dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", dprintf_command());
    else if (rc != 0) dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", dprintf_command());
}

int NotServedCommand::commandFilter() {
    int n = routeNumber(stream.routeWord());
    dprintfx(D_ALWAYS, "%s: Transaction %d (%s) is not served by this daemon; the request is refused.\n",
             dprintf_command(), n, transaction_name(n));
    return 1;
}

DisableSavelogOut::DisableSavelogOut(int sender) : OutboundTransAction(Trans::DisableSavelog, BV_SOCK_STREAM) {
    senderKind = sender;
    receiverKind = BV_MASTER;
}

void DisableSavelogOut::do_command() {
    // No field is routed between these two calls: the empty record is the whole notice.
    stream->encode();
    status = stream->endofrecord(TRUE) ? 1 : 0;
}
