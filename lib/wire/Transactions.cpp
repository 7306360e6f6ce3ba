/*
 * Expands the transaction list into a constant table at compile time and answers lookups from it.
 * transactionInfo searches the table by halves, which works only while the numbers ascend, so the
 * build stops if they do not. transaction_name rests on that search, and kindSetText puts a kind
 * set into words.
 */
#include "wire/Transactions.h"

#include <cstdio>
#include <cstring>

namespace {
using namespace brev::tk;
constexpr brev::TransInfo kList[] = {
#define BV_TRANS(number, id, name, senders, receivers, bodies) {number, #id, name, senders, receivers},
#include "wire/Transactions.def"
#undef BV_TRANS
};
constexpr std::size_t kCount = sizeof kList / sizeof kList[0];

constexpr bool ascending() {
    for (std::size_t i = 1; i < kCount; i++)
        if (kList[i - 1].number >= kList[i].number) return false;
    return true;
}
static_assert(ascending(), "the transaction list is kept in number order, each number once");

struct KindWord {
    int kind;
    const char* word;
};
// Kept in kind order, because kindSetText prints the words in the order of this table.
constexpr KindWord kWords[] = {{BV_QUERY_CLIENT, "query"}, {BV_SCHEDD, "schedd"},
                               {BV_NEGOTIATOR, "cm"},      {BV_STARTD, "startd"},
                               {BV_STARTER, "starter"},    {BV_API_PROCESS, "api"},
                               {BV_MASTER, "master"},      {BV_REGION_MGR, "regmgr"},
                               {BV_RESOURCE_MGR, "resmgr"}};
}  // namespace

namespace brev {
const TransInfo* transactionList(std::size_t& count) {
    count = kCount;
    return kList;
}

const TransInfo* transactionInfo(int number) {
    // The entry, if there is one, lies from lo up to but not including hi; lo == hi means the
    // number is not listed.
    std::size_t lo = 0, hi = kCount;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (kList[mid].number == number) return &kList[mid];
        if (kList[mid].number < number) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

const char* kindSetText(unsigned kinds, char* buf, std::size_t size) {
    if (!buf || size == 0) return "";
    buf[0] = 0;
    if ((kinds & tk::ANY) == tk::ANY) {
        snprintf(buf, size, "any");
        return buf;
    }
    std::size_t used = 0;
    for (const KindWord& w : kWords) {
        if (!(kinds & (1u << w.kind))) continue;
        int n = snprintf(buf + used, size - used, "%s%s", used ? ", " : "", w.word);
        // snprintf has already written what fits, so a short buffer ends in a cut word: for schedd
        // and startd with size 8, "schedd" takes 6, ", startd" needs 8 where 2 are left, and the
        // text is "schedd,".
        if (n < 0 || (std::size_t)n >= size - used) break;
        used += (std::size_t)n;
    }
    return buf;
}
}  // namespace brev

const char* transaction_name(int number) {
    const brev::TransInfo* t = brev::transactionInfo(number);
    return t ? t->name : "Unknown";
}
