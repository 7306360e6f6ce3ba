// The entry of one fuzz target; the build gives BREV_FUZZ_TABLE, the function that answers
// the target's table (wireEntries, modelEntries, ...).
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return brev::fuzz::runOne(brev::fuzz::BREV_FUZZ_TABLE(), data, size);
}
