/*
 * Encodes and decodes the orders field by field, each decode reading in the order its encode
 * writes. The encoders are const and route takes a modifiable reference, so they route local
 * copies.
 */
#include "wire/StepOrders.h"

namespace brev {
namespace wire {

namespace {
// Routes one field of a decode and counts it.
template <class T>
bool field(BvStream& s, T& v, int& count) {
    // The count grows only after a successful read: if stepId arrives and dispatchTime fails,
    // fieldsRouted stays 1.
    if (!s.route(v)) return false;
    ++count;
    return true;
}
}  // namespace

int VerifyOrder::encode(BvStream& s) const {
    string id = stepId;
    int dt = dispatchTime;
    return s.route(id) && s.route(dt);
}

int VerifyOrder::decode(BvStream& s) {
    fieldsRouted = 0;
    return field(s, stepId, fieldsRouted) && field(s, dispatchTime, fieldsRouted);
}

int SignalOrder::encode(BvStream& s) const {
    int sig = signal, cmd = command, m = mode, f = first;
    string t = text;
    return s.route(sig) && s.route(t) && s.route(cmd) && s.route(m) && s.route(f);
}

int SignalOrder::decode(BvStream& s) {
    if (!s.route(signal) || !s.route(text) || !s.route(command)) return 0;
    // The last two fields are optional: an order ending after command still returns 1, and first
    // is tried only once mode was read.
    if (s.route(mode)) s.route(first);
    return 1;
}

int MpichReady::encode(BvStream& s) const {
    string id = stepId;
    int p = port;
    return s.route(id) && s.route(p);
}

int MpichReady::decode(BvStream& s) {
    fieldsRouted = 0;
    return field(s, stepId, fieldsRouted) && field(s, port, fieldsRouted);
}

int MpichTerminate::encode(BvStream& s) const {
    string id = stepId, m = message;
    return s.route(id) && s.route(m);
}

int MpichTerminate::decode(BvStream& s) {
    fieldsRouted = 0;
    return field(s, stepId, fieldsRouted) && field(s, message, fieldsRouted);
}

}  // namespace wire
}  // namespace brev
