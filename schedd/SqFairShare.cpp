// The central manager's fair-share orders.
#include "schedd/SqFairShare.h"

#include "core/Log.h"
#include "schedd/SqDaemon.h"
#include "wire/FairShareMessages.h"

// ---------------------------------------------------------------- FairShareOrder (155)

// An order that cannot be read is answered -1 and changes nothing.
void FairShareOrderInboundTransaction::refuse() {
    stream.encode();
    int rc = -1;
    stream.route(rc);
    stream.endofrecord(TRUE);
    status = 0;
}

void FairShareOrderInboundTransaction::do_command() {
    static const char* fn = __PRETTY_FUNCTION__;
    SqDaemon* d = SqDaemon::of(arg);
    FairShareHashtable* global = d ? d->fairShare().table() : nullptr;
    int order = 0;
    stream.decode();
    if (!stream.route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        refuse();
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, FairShare::orderName(order));
    dprintfx(D_TRANSACTION, "@@@ FairShareOrderCmd fairshare %s\n", FairShare::orderName(order));
    if (order == brev::wire::FairShareOrder::Restore) {
        string restore;
        int got = stream.route(restore) ? 1 : 0;
        if (!got)
            dprintfx(D_ALWAYS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     "table_name", 108001L, fn);
        else
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 restore.c_str(), got);
        FairShareHashtable* received = new FairShareHashtable(restore.c_str());
        if (!received->decode(stream)) {
            // A table that cannot be read whole changes nothing.
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the table %s from the CM.\n", fn,
                     restore.c_str());
            delete received;
            refuse();
            return;
        }
        if (global) global->clear_db_and_add(received, fn);
        delete received;
    } else if (order == brev::wire::FairShareOrder::Clear) {
        if (global) global->clear_db(fn);
    }
    stream.skiprecord();
    stream.encode();
    int ack = 0;
    if (!stream.route(ack) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
        status = 0;
        return;
    }
    status = 1;
}

