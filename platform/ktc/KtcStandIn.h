#pragma once
// A stand-in for the AFS client library's token calls (ktc_GetToken, ktc_SetToken), for
// machines without the AFS client in the kernel: tokens are kept in this process's memory,
// per server principal (name, instance, cell). The real library can replace it at link time.
//
// Control for tests: tokens can be placed and read back, and the next call can be made to
// fail with a library code and an errno.
// The AFS headers declare C functions without saying so.
extern "C" {
#include <afs/param.h>
#include <afs/stds.h>
#include <afs/auth.h>
}
// Those headers define min and max as macros, which the C++ library cannot live with.
#undef min
#undef max

namespace brev::ktc {

// Forgets every token and every planned failure.
void reset();
// Places a token for a server (as an earlier ktc_SetToken would have).
void place(const struct ktc_principal& server, const struct ktc_token& token);
// The token held for a server; false when there is none.
bool held(const struct ktc_principal& server, struct ktc_token& token);
// The next call (get or set) returns rc with errno set to err, and does nothing else.
void failNext(int rc, int err);
// How many times ktc_SetToken was called.
int setCalls();

}  // namespace brev::ktc
