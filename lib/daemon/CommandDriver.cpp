/*
 * Maps transaction numbers to drivers in a vector indexed by number, and keeps per-thread notes on
 * the request being served. A slot without a driver counts as absent for lookup, while operator[]
 * creates slots as needed.
 */
#include "daemon/CommandDriver.h"

CommandTable::CommandTable(int slots) : entries_(slots > 0 ? slots : 0) {}

CommandTable::~CommandTable() {
    // Entries go from the last to the first.
    while (!entries_.empty()) entries_.pop_back();
}

int CommandTable::add(Trans t, CommandDriverFn driver) {
    return add(transNumber(t), transaction_name(t), driver);
}

// Numbers above 0x00FFFFFF are refused as well, which bounds the table's growth. Adding 300 to 256
// slots resizes it to 301.
int CommandTable::add(int number, const char* name, CommandDriverFn driver) {
    if (number < 0 || number > 0x00FFFFFF) return -1;
    if (number >= (int)entries_.size()) entries_.resize(number + 1);
    entries_[number].name = string(name ? name : "");
    entries_[number].driver = driver;
    return 0;
}

void CommandTable::add(const CommandRow* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
        add(rows[i].trans, rows[i].driver);
        // Fetched after add, because a resize there would leave an earlier reference dangling.
        CommandEntry& e = (*this)[transNumber(rows[i].trans)];
        if (rows[i].name) e.name = string(rows[i].name);
        e.threads = rows[i].threads;
        e.who = rows[i].who;
    }
}

// The pointer holds until the table next grows.
const CommandEntry* CommandTable::lookup(int number) const {
    if (number < 0 || number >= (int)entries_.size()) return nullptr;
    const CommandEntry& e = entries_[number];
    return e.driver ? &e : nullptr;
}

CommandEntry& CommandTable::operator[](int number) {
    if (number < 0) number = 0;
    if (number >= (int)entries_.size()) entries_.resize(number + 1);
    return entries_[number];
}

namespace brev {
namespace {
thread_local int t_refused = 0;
thread_local int t_failed = 0;
thread_local Threads t_threads = Threads::Global;
thread_local unsigned long long t_connectionOrder = 0;
}
Threads requestThreads() { return t_threads; }
void setRequestThreads(Threads t) { t_threads = t; }
unsigned long long requestConnectionOrder() { return t_connectionOrder; }
void setRequestConnectionOrder(unsigned long long order) { t_connectionOrder = order; }
// With taken at 5, order 3 is older and leaves it alone, 5 is not older, and 7 moves it to 7.
// There is no locking here; callers sharing taken must provide it.
bool olderThanTaken(unsigned long long& taken, unsigned long long order) {
    if (order == 0) return false;
    if (order < taken) return true;
    taken = order;
    return false;
}
int lastRequestFailed() { return t_failed; }
void setLastRequestFailed(int failed) { t_failed = failed; }
int lastRequestRefused() { return t_refused; }
void setLastRequestRefused(int refused) { t_refused = refused; }
}  // namespace brev
