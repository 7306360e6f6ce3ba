/*
 * Keeps one machine's view of a step and moves it between memory, the status file and a stream.
 * The setters change the member first and then write it through the static hooks, and
 * restoreStatus() reads the same two records back. update() merges a report into a stored status,
 * while assignment takes over the other status's values as they are. One field table serves
 * encoding, decoding, fetching and inserting. The dispatch usage is reference counted, so it is
 * attached and replaced through dispatchUsage().
 */
#include "model/Status.h"

#include <ctime>

#include "wire/ModelWire.h"

using namespace brev::wire;

// While these hooks are null, state() and startTime() change memory only and still answer 0,
// whereas restoreStatus() answers 1.
int (*Status::saveRecord)(StatusFile*, int, const int*) = nullptr;
int (*Status::restoreRecord)(StatusFile*, int, int*) = nullptr;

namespace {
// The one table of per-machine status codes and their names.
struct CodeName {
    Status::state_code code;
    const char* name;
};
// The entries stand in code order, 0 to 20, but stateName() searches by code, so a lookup doesn't
// depend on the position.
constexpr CodeName kStatusNames[] = {
    {Status::STATE_IDLE, "IDLE"},
    {Status::STATE_PENDING, "PENDING"},
    {Status::STATE_READY, "READY"},
    {Status::STATE_SOME_RUNNING, "SOME_RUNNING"},
    {Status::STATE_RUNNING, "RUNNING"},
    {Status::STATE_SUSPENDED, "SUSPENDED"},
    {Status::STATE_COMPLETE_PENDING, "COMPLETE_PENDING"},
    {Status::STATE_REJECT_PENDING, "REJECT_PENDING"},
    {Status::STATE_REMOVE_PENDING, "REMOVE_PENDING"},
    {Status::STATE_VACATE_PENDING, "VACATE_PENDING"},
    {Status::STATE_CANCELED, "CANCELED"},
    {Status::STATE_COMPLETED, "COMPLETED"},
    {Status::STATE_REJECTED, "REJECTED"},
    {Status::STATE_REMOVED, "REMOVED"},
    {Status::STATE_VACATED, "VACATED"},
    {Status::STATE_BACK_TO_IDLE, "BACK_TO_IDLE"},
    {Status::STATE_TERMINATED, "TERMINATED"},
    {Status::STATE_NONE, "NONE"},
    {Status::STATE_PREEMPTED, "PREEMPTED"},
    {Status::STATE_PREEMPT_PENDING, "PREEMPT_PENDING"},
    {Status::STATE_RESUME_PENDING, "RESUME_PENDING"},
};
}  // namespace

Status::Status() { brev::registerModelTypes(); }
// Both codes start equal, so a new status shows no earlier code of its own.
Status::Status(state_code code) : Status() { _state = _prevState = code; }

Status::~Status() {
    if (_dispatchUsage) _dispatchUsage->rel_ref("Status::~Status");
}

// The members have their defaults when the assignment runs, so there is no old dispatch usage to
// release, and the status file pointer stays null.
Status::Status(const Status& other) : Context() { *this = other; }

Status& Status::operator=(const Status& o) {
    if (this == &o) return *this;
    _state = o._state;
    _prevState = o._prevState;
    _startTime = o._startTime;
    _messages = o._messages;
    _levels = o._levels;
    exitStatus = o.exitStatus;
    smtState = o.smtState;
    jobUsage.usage = o.jobUsage.usage;
    jobUsage.ckptTime = o.jobUsage.ckptTime;
    starterUsage.usage = o.starterUsage.usage;
    starterUsage.ckptTime = o.starterUsage.ckptTime;
    pendingUpdate = o.pendingUpdate;
    if (o._dispatchUsage) {
        // The copy gets a record of its own, so later events in one status don't show up in the
        // other. dispatchUsage() takes the reference and releases the record held before.
        auto* d = new DispatchUsage();
        o._dispatchUsage->dup(d);
        dispatchUsage(d);
    } else {
        dispatchUsage(nullptr);
    }
    return *this;
}

void Status::update(Status* stored, Status* reported) {
    // Applying a status to itself would overwrite the previous code with the current one, so that
    // case is left out along with the null ones.
    if (!stored || !reported || stored == reported) return;
    stored->_prevState = stored->_state;
    stored->_state = reported->_state;
    stored->_messages = reported->_messages;
    stored->_levels = reported->_levels;
    stored->exitStatus = reported->exitStatus;
    stored->smtState = reported->smtState;
    // A start time of 0 means the report has none; the stored time then stays.
    if (reported->_startTime) stored->_startTime = reported->_startTime;
    stored->jobUsage.usage = reported->jobUsage.usage;
    stored->jobUsage.ckptTime = reported->jobUsage.ckptTime;
    stored->starterUsage.usage = reported->starterUsage.usage;
    stored->starterUsage.ckptTime = reported->starterUsage.ckptTime;
    // A report without a dispatch usage leaves the stored record alone, unlike assignment, which
    // detaches it.
    if (DispatchUsage* d = reported->_dispatchUsage) {
        if (stored->_dispatchUsage) {
            d->dup(stored->_dispatchUsage);
        } else {
            auto* copy = new DispatchUsage();
            d->dup(copy);
            stored->dispatchUsage(copy);
        }
    }
}

void Status::addVacateEvent() {
    if (_dispatchUsage) _dispatchUsage->update_event(1, string("vacate"), (int)::time(nullptr));
}

const char* Status::stateName(state_code code) {
    for (const CodeName& c : kStatusNames)
        if (c.code == code) return c.name;
    return "UNKNOWN";
}

bool Status::isTerminated(int code) {
    // The tests pick out the live codes and the rest falls through to true. So 4 (running) and 19
    // (preempt pending) give false, while 6, 9, 0, 17 and numbers outside the table give true.
    if (code >= STATE_PENDING && code <= STATE_SUSPENDED) return false;
    // The scheduler daemon keeps 8 while its kill order and 10 while its vacate order is on
    // the way: the machine still runs the step and its answer must be taken.
    if (code == STATE_REMOVE_PENDING || code == STATE_CANCELED) return false;
    if (code >= STATE_PREEMPTED && code <= STATE_RESUME_PENDING) return false;
    return true;
}

bool Status::isPreemptable() const {
    return _state == STATE_READY || _state == STATE_SOME_RUNNING || _state == STATE_RUNNING;
}

int Status::state(state_code code) {
    // The member changes before the file is written, so after an answer of 2 the new code is
    // already in force in memory. Setting the same code twice makes the previous code equal to the
    // current one.
    _prevState = _state;
    _state = code;
    if (_statusFile && saveRecord) {
        int v = code;
        if (saveRecord(_statusFile, STATUS_RECORD_STATE, &v) != 0) return 2;
    }
    return 0;
}

int Status::startTime(int t) {
    _startTime = t;
    if (_statusFile && saveRecord) {
        if (saveRecord(_statusFile, STATUS_RECORD_START_TIME, &t) != 0) return 2;
    }
    return 0;
}

int Status::restoreStatus() {
    // The state record is required: without it the answer is 1 and nothing has changed. A start
    // time that can't be read is tolerated and the old value stays. The previous code is not
    // touched in either case.
    if (!_statusFile || !restoreRecord) return 1;
    int v = 0;
    if (restoreRecord(_statusFile, STATUS_RECORD_STATE, &v) != 0) return 1;
    _state = static_cast<state_code>(v);
    int t = 0;
    if (restoreRecord(_statusFile, STATUS_RECORD_START_TIME, &t) == 0) _startTime = t;
    return 0;
}

void Status::setMessage(const string& text, msg_level_code level) {
    // Text and level are pushed together because entry i of one list belongs to entry i of the
    // other.
    _messages.push_back(text);
    _levels.push_back(level);
}

string Status::messageText() const {
    string out;
    for (size_t i = 0; i < _messages.size(); i++) {
        // The newline goes in front of every message but the first, so one message has no line
        // break added and an empty list gives an empty string.
        if (i) out += "\n";
        out += _messages[i];
    }
    return out;
}

void Status::clearMessages() {
    _messages.clear();
    _levels.clear();
}

void Status::dispatchUsage(DispatchUsage* d) {
    if (d == _dispatchUsage) return;
    // The new record is referenced and put in place before the old one is released, so the member
    // never points at a record that this release may have destroyed.
    if (d) d->get_ref(__PRETTY_FUNCTION__);
    DispatchUsage* old = _dispatchUsage;
    _dispatchUsage = d;
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

const brev::FieldTable<Status>& Status::fields() {
    using F = brev::Field<Status>;
    static const brev::FieldTable<Status> table{
        F::custom(BV_STATUS_STATE,
                  {.get = [](Status& st, BV_Specification) { return Element::allocate_int(st._state); },
                   .set = [](Status& st, BV_Specification, Element* e) {
                       // When takeInt() finds no number, the code stays as it is and the answer is
                       // still 1. A number outside the table, such as 21, answers 0.
                       int v = 0;
                       // Only the codes of the table; anything else refuses the status.
                       if (takeInt(e, v)) {
                           if (v < STATE_IDLE || v > STATE_RESUME_PENDING) return 0;
                           st._state = static_cast<state_code>(v);
                       }
                       return 1;
                   }}),
        F::custom(BV_STATUS_PREV_STATE,
                  {.get = [](Status& st, BV_Specification) { return Element::allocate_int(st._prevState); },
                   .set = [](Status& st, BV_Specification, Element* e) {
                       int v = 0;
                       // Only the codes of the table; anything else refuses the status.
                       if (takeInt(e, v)) {
                           if (v < STATE_IDLE || v > STATE_RESUME_PENDING) return 0;
                           st._prevState = static_cast<state_code>(v);
                       }
                       return 1;
                   }}),
        {BV_STATUS_MESSAGES, &Status::_messages},
        {BV_STATUS_MESSAGE_LEVELS, &Status::_levels},
        {BV_STATUS_EXIT_STATUS, &Status::exitStatus},
        {BV_STATUS_START_TIME, &Status::_startTime},
        {BV_STATUS_SMT_STATE, &Status::smtState},
        F::object(BV_STATUS_JOB_USAGE, [](Status& st, BV_Specification) -> Context* { return &st.jobUsage; }),
        F::object(BV_STATUS_STARTER_USAGE,
                  [](Status& st, BV_Specification) -> Context* { return &st.starterUsage; }),
        // A status without a dispatch usage sends none; one arriving is read into a new record.
        F::custom(BV_STATUS_DISPATCH_USAGE,
                  {.get = [](Status& st, BV_Specification) -> Element* { return st._dispatchUsage; },
                   .read = [](Status& st, BV_Specification, BvStream& s) {
                       // The new record is attached before it is read, so the status already holds
                       // its reference during decoding. A record that is already there is passed
                       // on for decoding instead of a new one.
                       if (!st._dispatchUsage) st.dispatchUsage(new DispatchUsage());
                       Element* target = st._dispatchUsage;
                       return Element::route_decode(s, target);
                   }}),
    };
    return table;
}

int Status::routeFastPath(BvStream& s) {
    // The end id is written only when all fields were encoded. A stream that is neither encoding
    // nor decoding moves nothing and counts as success.
    if (s.isEncoding()) {
        int end = BV_SPEC_END;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return decodeSpecifications(s);
    return 1;
}

int Status::insert(BV_Specification id, Element* e) {
    // With 3 messages and 1 level, two MSG_INFO levels are added; surplus levels are cut off.
    // Levels inserted ahead of their messages would be cut to the old message count, so the
    // messages have to go in first, as they do in the table.
    int rc = fields().insert(*this, id, e);
    // Messages and levels travel apart; keep them the same length.
    if (_levels.size() != _messages.size()) _levels.resize(_messages.size(), MSG_INFO);
    return rc;
}
