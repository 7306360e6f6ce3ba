// Locking and unlocking an AFS token with a 12,000-byte ticket (the session key and the ticket
// enciphered and deciphered in place, through the key schedule cache), against DES-CBC run
// straight over the same 12,008 bytes with a schedule built beforehand, in the same run.
// The aim is under 0.3 ms for the pair. Each figure is the best of several passes (the
// machine is shared).
#include <chrono>
#include <cstdio>
#include <cstring>

#include "afscrypt/BvCrypt.h"

namespace {

template <class F>
double perCallMs(int rounds, F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    return d.count() / rounds;
}

}  // namespace

int main() {
    using namespace brev::afscrypt;
    static ktc_token t;
    memset(&t, 0, sizeof t);
    t.startTime = 1700000000;
    t.endTime = 1700086400;
    t.ticketLen = MAXKTCTICKETLEN;
    for (int i = 0; i < MAXKTCTICKETLEN; i++) t.ticket[i] = (char)(i * 7);
    const int rounds = 2000;

    static unsigned char raw[8 + MAXKTCTICKETLEN];
    memcpy(raw, &t.sessionKey, 8);
    memcpy(raw + 8, t.ticket, MAXKTCTICKETLEN);
    KeySchedule s;
    const unsigned char key[8] = {1, 35, 69, 103, 137, 171, 205, 239}, iv[8] = {0};
    initktab(key, s);

    double best = 1e9, bestBase = 1e9;
    for (int pass = 0; pass < 7; pass++) {
        double base = perCallMs(rounds, [&] {
            encstring(1, s, iv, 8, raw);
            encstring(1, s, iv, MAXKTCTICKETLEN, raw + 8);
            encstring(0, s, iv, 8, raw);
            encstring(0, s, iv, MAXKTCTICKETLEN, raw + 8);
        });
        double token = perCallMs(rounds, [&] {
            afs_LockToken(nullptr, &t);
            afs_UnLockToken(nullptr, &t);
        });
        best = token < best ? token : best;
        bestBase = base < bestBase ? base : bestBase;
    }
    std::printf("lock + unlock of a token with a %d-byte ticket: %.4f ms (aim: under 0.3 ms); "
                "DES-CBC over the same bytes with a ready schedule: %.4f ms; ratio %.2f\n",
                MAXKTCTICKETLEN, best, bestBase, best / bestBase);
    return 0;
}
