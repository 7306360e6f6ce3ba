/*
 * Applies an incoming protocol reset to the record of the machine it names, or sends one out. The
 * incoming body is decoded first, then the name and version are checked, and only then is the
 * version stored. The sending side writes the body and closes the record.
 */
#include "daemon/ProtocolResetCommand.h"

#include "core/Log.h"
#include "model/Machine.h"

void InProtocolResetCommand::do_command() {
    stream.decode();
    if (!reset.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot read the protocol reset from %s.\n", __PRETTY_FUNCTION__,
                 peer ? peer->name().c_str() : "");
        status = 0;
        return;
    }
    // A reset names a machine of the configuration; another name is left alone.
    bool configured = Machine::_configuredFcn && Machine::_configuredFcn(reset.host, nullptr);
    Machine* m = configured ? Machine::find_machine(reset.host.c_str()) : nullptr;
    // An ignored reset still ends with status 1, because its body was read; status 0 is kept for a
    // body that cannot be decoded. Only applied, which stays false, tells it from a reset that
    // took effect.
    if (!m || reset.version <= 0) {
        dprintfx(D_ALWAYS, "%s: Protocol reset for \"%s\" (version %d) ignored: not a machine of the configuration.\n",
                 __PRETTY_FUNCTION__, reset.host.c_str(), reset.version);
        status = 1;
        return;
    }
    m->setLastKnownVersion(reset.version);
    dprintfx(D_FULLDEBUG, "%s: %s now speaks protocol version %d.\n", __PRETTY_FUNCTION__, reset.host.c_str(),
             reset.version);
    applied = true;
    status = 1;
}

OutProtocolResetCommand::OutProtocolResetCommand(int receiver, const string& host, int version)
    : OutboundTransAction(Trans::ProtocolReset, BV_SOCK_STREAM) {
    senderKind = BV_MASTER;
    receiverKind = receiver;
    reset_.host = host;
    reset_.version = version;
}

void OutProtocolResetCommand::do_command() {
    stream->encode();
    status = reset_.encode(*stream) && stream->endofrecord(TRUE);
}
