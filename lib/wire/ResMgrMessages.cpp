/*
 * Routes the parts of the resource manager's bodies that need more than plain fields: model
 * objects behind their type tags, registration lists closed by an end marker and query answers
 * closed by an integer. Each routeAsField follows the stream's direction: encoding writes what is
 * held, decoding reads a tag or key first and decides by it what to read next. Held keeps a
 * reference on each object for as long as a body carries it. A refused tag or a failed read ends
 * the decode at that point, with the rest of the body unread.
 */
#include "wire/ResMgrMessages.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

namespace {

// References are taken and released under this one name, so the two calls in Held must keep using
// the same string.
const char* const kHolder = "brev::wire::Held";
const char* const kEndOfList = ".end of context list.";

// Returns 0 in every case, so that a decoder can log and fail in one statement.
int refuseTag(const char* what, int tag, int expected) {
    dprintfx(D_ALWAYS, "%s: refused %s: an element of type %d where type %d was expected.\n", dprintf_command(), what,
             tag, expected);
    return 0;
}

// The body of an element whose tag was read: a new object of that tag, held by `out`.
int makeObject(BvStream& s, int tag, Held& out, const char* what) {
    Context* c = Context::allocate_context(tag);
    if (!c) {
        dprintfx(D_ALWAYS, "%s: refused %s: no object of type %d.\n", dprintf_command(), what, tag);
        return 0;
    }
    // The depth is raised only around the object's body and lowered before the result is looked
    // at, so a failed body leaves it balanced.
    s.depth++;
    int rc = c->route(s);
    s.depth--;
    if (!rc) {
        // No Held has the object yet, so it has to be disposed of here.
        disposeElement(c);
        return 0;
    }
    out = Held(c);
    return 1;
}

// One element that must be an object of `type`, made from its tag.
int decodeObject(BvStream& s, int type, Held& out, const char* what) {
    int tag = 0;
    if (!s.route(tag)) return 0;
    // Checked before anything is allocated: an element of the wrong type costs no object.
    if (tag != type) return refuseTag(what, tag, type);
    return makeObject(s, tag, out, what);
}

// One element read into `into`, whose own type the tag must be.
int decodeInto(BvStream& s, Context* into, const char* what) {
    if (!into) return 0;
    int tag = 0;
    if (!s.route(tag)) return 0;
    // The expected type comes from the caller's object. If the body fails later, that object may
    // be partly filled.
    if (tag != into->sub_type()) return refuseTag(what, tag, into->sub_type());
    s.depth++;
    int rc = into->route(s);
    s.depth--;
    return rc;
}

int encodeObject(BvStream& s, Context* c) {
    if (!c) return 0;
    Element* e = c;
    return s.route(e);
}

}  // namespace

// Copies come through here too, so each copy has a reference of its own; a move hands over the
// existing one and leaves null behind.
Held::Held(Context* c) : c_(c) {
    if (c_) c_->get_ref(kHolder);
}

Held::~Held() {
    if (c_) c_->rel_ref(kHolder);
}

// ---------------------------------------------------------------- held objects

Routed HeldObject::routeAsField(BvStream& s) {
    bool ok = true;
    // Both tests of the writer are needed: `write` may be null, or point to an empty function, as
    // it does for an event whose writeObject was not set. Encoding without an object fails.
    if (s.isEncoding()) ok = held && (write && *write ? (*write)(s, held.get()) : encodeObject(s, held.get()));
    else if (s.isDecoding()) ok = decodeObject(s, type, held, what);
    return {ok ? 1 : 0, ok};
}

bool HeldItems::operator()(BvStream& s, Held& h) const {
    if (!kept || !s.isDecoding()) return HeldObject{h, type, what, write}.routeAsField(s).whole;
    // The objects of a list are alike: the last one's size, with a little room, saves the
    // growing of the next.
    std::string bytes;
    // After an object of 8000 bytes this reserves 8000 + 1000 + 64 = 9064.
    if (!kept->empty()) bytes.reserve(kept->back().size() + kept->back().size() / 8 + 64);
    s.capture(&bytes);
    bool ok = HeldObject{h, type, what, write}.routeAsField(s).whole;
    // Capture ends before the result is used, on failure too; otherwise the stream would go on
    // writing to a string that is moved from or gone.
    s.capture(nullptr);
    // Only whole objects are kept, so the entries stay in step with the objects decoded.
    if (ok) kept->push_back(std::move(bytes));
    return ok;
}

Routed HeldInto::routeAsField(BvStream& s) {
    bool ok = true;
    if (s.isEncoding()) ok = encodeObject(s, held.get());
    else if (s.isDecoding()) ok = decodeInto(s, held.get(), what);
    return {ok ? 1 : 0, ok};
}

Routed FirstHeld::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        if (list.empty()) return {0, false};
        return HeldObject{list[0], type, what, write}.routeAsField(s);
    }
    if (!s.isDecoding()) return {1, true};
    // Decoded into a local first, so a failure leaves the list as it was.
    Held h;
    Routed r = HeldObject{h, type, what, write}.routeAsField(s);
    if (r.whole) list.push_back(h);
    return r;
}

// ---------------------------------------------------------------- registrations

bool SchedulerRegistrationList::mergeValid() const {
    if (merge >= 0 && merge <= 2) return true;
    dprintfx(D_ALWAYS, "%s: refused a registration list: merge mode %d.\n", dprintf_command(), merge);
    return false;
}

Routed SchedulerRegistrationList::Entries::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        for (const SchedulerRegistration& r : registrations) {
            Element* key = Element::allocate_int(0);
            int type = SchedulerRegistration::TYPE;
            int ok = s.route(key) && s.route(type) && r.encode(s);
            // Released before the outcome is tested, so that the failure path does not leak the
            // key.
            key->deallocate();
            if (!ok) return {0, false};
        }
        Element* end = Element::allocate_string(kEndOfList);
        int ok = s.route(end);
        end->deallocate();
        return {ok ? 1 : 0, ok != 0};
    }
    if (!s.isDecoding()) return {1, true};
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return {0, false};
        string text;
        // Only the marker string ends the list. Another element is taken as a key, whatever its
        // value, and a registration must follow it.
        bool end = key && key->type() == BV_STRING && key->to_string(text) == kEndOfList;
        disposeElement(key);
        if (end) return {1, true};
        // Tested after the end marker: a list of exactly 65536 registrations is accepted, and the
        // key of the next one is refused.
        if ((int)registrations.size() >= kMaxRegistrations) {
            dprintfx(D_ALWAYS, "%s: refused a registration list of more than %d registrations.\n", dprintf_command(),
                     kMaxRegistrations);
            return {0, false};
        }
        int type = 0;
        if (!s.route(type)) return {0, false};
        if (type != SchedulerRegistration::TYPE) {
            refuseTag("a registration list", type, SchedulerRegistration::TYPE);
            return {0, false};
        }
        SchedulerRegistration r;
        if (!r.decode(s)) return {0, false};
        registrations.push_back(r);
    }
}

// ---------------------------------------------------------------- job events

int RmApiEvent::eventTypeOf(int objectType) {
    // The numbers do not follow from the object types by an offset: 198 gives 11, but 203 gives 12
    // and 206 gives 14.
    switch (objectType) {
    case ADD_JOB: return 0;
    case DELETE_JOB: return 1;
    case STATE_CHANGE: return 2;
    case MACHINE_CONFIG: return 3;
    case MACHINE_UPDATE: return 4;
    case MACHINE_DOWN: return 5;
    case RESOURCE_MGR_UP: return 6;
    case RESOURCE_MGR_DOWN: return 7;
    case JOB_MGR_UP: return 8;
    case JOB_MGR_DOWN: return 9;
    case ALL_JOBS: return 10;
    case ALL_MACHINES: return 11;
    case UPDATE_STEP: return 12;
    case JOB_ID_CHANGED: return 13;
    case MACHINE_UPDATE_ADAPTER: return 14;
    default: return -1;
    }
}

const char* RmApiEvent::eventName(int objectType) {
    // UPDATE_STEP falls to the default although eventTypeOf gives it 12, so an empty name does not
    // prove that a type is unknown.
    switch (objectType) {
    case ADD_JOB: return "BVR_JOB_ADD_EVENT";
    case DELETE_JOB: return "BVR_JOB_DELETE_EVENT";
    case STATE_CHANGE: return "BVR_JOB_STEP_STATE_CHANGE_EVENT";
    case MACHINE_CONFIG: return "BVR_MACHINE_CONFIG_EVENT";
    case MACHINE_UPDATE: return "BVR_MACHINE_UPDATE_EVENT";
    case MACHINE_DOWN: return "BVR_MACHINE_DOWN_EVENT";
    case RESOURCE_MGR_UP: return "BVR_RESOURCE_MGR_UP_EVENT";
    case RESOURCE_MGR_DOWN: return "BVR_RESOURCE_MGR_DOWN_EVENT";
    case JOB_MGR_UP: return "BVR_JOB_MGR_UP_EVENT";
    case JOB_MGR_DOWN: return "BVR_JOB_MGR_DOWN_EVENT";
    case ALL_JOBS: return "BVR_ALL_JOBS_EVENT";
    case ALL_MACHINES: return "BVR_ALL_MACHINES_EVENT";
    case JOB_ID_CHANGED: return "BVR_JOB_ID_CHANGE_EVENT";
    case MACHINE_UPDATE_ADAPTER: return "BVR_MACHINE_UPDATE_ADAPTER_EVENT";
    default: return "";
    }
}

bool RmApiEvent::carriesMachines(int objectType) {
    // Decides whether a machine count follows the addressee, so both ends must agree on this set.
    // MACHINE_DOWN is left out because it carries only a name.
    return objectType == MACHINE_CONFIG || objectType == MACHINE_UPDATE || objectType == ALL_MACHINES ||
           objectType == MACHINE_UPDATE_ADAPTER;
}

RmApiEvent RmApiEvent::of(int objectType) {
    RmApiEvent e;
    e.objectType = objectType;
    // An object type that is no event gets -1 here and is not refused.
    e.eventType = eventTypeOf(objectType);
    return e;
}

// ---------------------------------------------------------------- queries

int QueryAnswer::encodeRecord(BvStream& s, Context* record) { return encodeObject(s, record); }

int QueryAnswer::encodeEnd(BvStream& s, int admin) {
    // The element's type is what closes the answer, so 0 ends it just as 1 does.
    Element* e = Element::allocate_int(admin);
    int ok = s.route(e);
    e->deallocate();
    return ok;
}

Routed QueryAnswer::Records::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        for (const Held& r : answer.records)
            if (!encodeRecord(s, r.get())) return {0, false};
        int ok = encodeEnd(s, answer.admin);
        return {ok ? 1 : 0, ok != 0};
    }
    if (!s.isDecoding()) return {1, true};
    answer.records.clear();
    for (;;) {
        int tag = 0;
        if (!s.route(tag)) return {0, false};
        // The tag was consumed above, so only the bare value of the closing element is left to
        // read.
        if (tag == BV_INTEGER) {
            int ok = s.route(answer.admin);
            return {ok ? 1 : 0, ok != 0};
        }
        if (tag != answer.recordType) {
            refuseTag("a record of a query answer", tag, answer.recordType);
            return {0, false};
        }
        Held r;
        if (!makeObject(s, tag, r, "a record of a query answer")) return {0, false};
        if (answer.onRecord) {
            // The record's reference is dropped at the end of this turn, so a callback that keeps
            // the record needs its own. A 0 leaves the remaining records and the administrator
            // flag unread.
            if (!answer.onRecord(r.get())) return {0, false};
        } else {
            answer.records.push_back(r);
        }
    }
}

}  // namespace wire
}  // namespace brev
