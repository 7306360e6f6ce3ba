#include "ListContract.h"

#include <set>

#include "wire/Transactions.h"

namespace brevtest {

std::string tableAgainstList(const CommandRow* rows, std::size_t count, int kind) {
    const unsigned bit = 1u << kind;
    char kindText[32];
    brev::kindSetText(bit, kindText, sizeof kindText);
    std::string faults;
    std::set<int> served;
    for (std::size_t r = 0; r < count; r++) {
        int number = transNumber(rows[r].trans);
        served.insert(number);
        const brev::TransInfo* info = brev::transactionInfo(number);
        if (!info)
            faults += "transaction " + std::to_string(number) + ": a row of the table, but not in the list\n";
        else if (!(info->receivers & bit))
            faults += "transaction " + std::to_string(number) + " (" + info->name + "): a row of the table, but the list does not name " +
                      kindText + " among its receivers\n";
    }
    std::size_t n = 0;
    const brev::TransInfo* list = brev::transactionList(n);
    for (std::size_t i = 0; i < n; i++) {
        // The end of a batch is read by every listener, not served by a row.
        if (list[i].number == transNumber(Trans::EndOfTransmission)) continue;
        if ((list[i].receivers & bit) && !served.count(list[i].number))
            faults += "transaction " + std::to_string(list[i].number) + " (" + list[i].name + "): the list names " + kindText +
                      " among its receivers, but the table has no row\n";
    }
    return faults;
}

}  // namespace brevtest
