// bv_crypt: DES (FIPS 46) in CBC mode (FIPS 81) over the secret fields of an AFS token, under
// a key shortened from the token's start and end times.
#include "afscrypt/BvCrypt.h"

#include <errno.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"

namespace brev::afscrypt {
namespace {

constexpr uint64_t D_AFS = 0x10000000ULL;  // the token traces

// ---- the standard tables (FIPS 46) ---------------------------------------------------------
// Bit positions count from 1, the most significant bit of a block being bit 1.
const unsigned char p_table[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The key-selection tables: permuted choice 1 (56 of the 64 key bits) and 2 (48 of 56).
struct KeySelection {
    unsigned char pc1[56];
    unsigned char pc2[48];
    unsigned char shifts[16];
};
const KeySelection kseltab = {
    {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4},
    {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
     41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32},
    {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1}};
const unsigned char sboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11, 9,  5,  3,  8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,  15, 12, 8, 2,  4,  9,  1,  7,  5,  11, 3, 14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,  6,  10, 2,  8, 5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15, 0,  3,  4,  7, 2,  12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4, 5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,  13, 1,  5,  0, 15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0, 9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12, 9,  5,  6,  1, 13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,  1,  10, 14, 3, 5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5, 0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,  7,  4,  12, 5, 6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11}};

// The tables built from those once per process: the bit masks of the 64 positions and the
// S-boxes combined with P (`sbtab`).
struct Tables {
    uint64_t masks[64];
    uint32_t sbtab[8][64];
    Tables() {
        for (int i = 0; i < 64; i++) masks[i] = 1ULL << (63 - i);
        for (int g = 0; g < 8; g++)
            for (int v = 0; v < 64; v++) {
                int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 0xF;
                uint32_t pre = (uint32_t)sboxes[g][row * 16 + col] << (28 - 4 * g);
                uint32_t out = 0;
                for (int k = 0; k < 32; k++)
                    if (pre & (1u << (32 - p_table[k]))) out |= 1u << (31 - k);
                sbtab[g][v] = out;
            }
    }
    uint64_t permute(uint64_t in, const unsigned char* table, int n) const {
        uint64_t out = 0;
        for (int k = 0; k < n; k++)
            if (in & masks[table[k] - 1]) out |= masks[k];
        return out;
    }
};
// Built when the object is loaded, before any token can be handled.
const Tables kTables;
inline const Tables& tables() { return kTables; }

// ---- the process-wide state ------------------------------------------------------------------
int not_initial_call = 0;
unsigned char ref_key[8];
KeySchedule ktable;   // the cached schedule of the shortened key of ref_key
KeySchedule ktab;     // working schedule of the shortening step
unsigned long built = 0;
int forced_order = -1;
// Whether this host stores words least significant byte first.
const int hostSwapped = [] {
    uint32_t one = 1;
    unsigned char c;
    memcpy(&c, &one, 1);
    return c == 1 ? 1 : 0;
}();

// The settings; the defaults are what every cooperating program uses unless configured.
struct Settings {
    unsigned char chain[8] = {0xA3, 0xF0, 0x1B, 0x7C, 0x5D, 0x9E, 0x28, 0x64};
    unsigned char K1[8] = {0x9D, 0x2C, 0x4F, 0xA1, 0x38, 0x6B, 0x07, 0xE5};
    unsigned char K3[8] = {0x52, 0xE7, 0xB0, 0xC9, 0x14, 0x6A, 0xF3, 0xD8};
    unsigned char mask = 0x7C;
};
Settings settings;
bool settingsRead = false;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A setting of n bytes in hexadecimal; a malformed value is named (never shown) and left out.
void readHex(BvCluster* c, const char* keyword, unsigned char* out, int n) {
    string v = c->value(keyword);
    if (v.empty()) return;
    const char* s = v.c_str();
    unsigned char tmp[8];
    bool ok = (int)strlen(s) == 2 * n;
    for (int i = 0; ok && i < n; i++) {
        int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        tmp[i] = (unsigned char)(hi << 4 | (lo & 0xF));
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "%s is not %d hexadecimal digits; the built-in value is used.\n", keyword, 2 * n);
        return;
    }
    memcpy(out, tmp, n);
}

void readSettings() {
    if (settingsRead) return;
    settingsRead = true;
    settings = Settings();
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    readHex(c, "AFS_TOKEN_K1", settings.K1, 8);
    readHex(c, "AFS_TOKEN_K3", settings.K3, 8);
    readHex(c, "AFS_TOKEN_CHAIN", settings.chain, 8);
    readHex(c, "AFS_TOKEN_MASK", &settings.mask, 1);
}

// ---- blocks in the standard byte order ------------------------------------------------------
uint32_t word_in(const unsigned char* p) {
    uint32_t w;
    if (forced_order < 0)
        memcpy(&w, p, 4);
    else if (forced_order)
        w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    else
        w = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
    return is_swap() ? reverse_order(w) : w;
}

void word_out(uint32_t w, unsigned char* p) {
    if (is_swap()) w = reverse_order(w);
    if (forced_order < 0)
        memcpy(p, &w, 4);
    else if (forced_order)
        p[0] = (unsigned char)w, p[1] = (unsigned char)(w >> 8), p[2] = (unsigned char)(w >> 16), p[3] = (unsigned char)(w >> 24);
    else
        p[0] = (unsigned char)(w >> 24), p[1] = (unsigned char)(w >> 16), p[2] = (unsigned char)(w >> 8), p[3] = (unsigned char)w;
}

uint64_t block_in(const unsigned char* p) { return (uint64_t)word_in(p) << 32 | word_in(p + 4); }
void block_out(uint64_t v, unsigned char* p) {
    word_out((uint32_t)(v >> 32), p);
    word_out((uint32_t)v, p + 4);
}

// The round function. The expansion of r is eight overlapping 6-bit groups; the odd ones
// (first, third, ...) stand at bits 24, 16, 8, 0 of r rotated right by 3, the even ones at the
// same bits of r rotated left by 1. Each is exclusive-ored with its subkey group and looked up
// in its combined S-box and P table.
inline uint32_t feistel(uint32_t r, const unsigned int* k) {
    const uint32_t(*sb)[64] = kTables.sbtab;
    uint32_t a = ((r >> 3) | (r << 29)) ^ k[0];
    uint32_t b = ((r << 1) | (r >> 31)) ^ k[1];
    return sb[0][(a >> 24) & 0x3F] | sb[2][(a >> 16) & 0x3F] | sb[4][(a >> 8) & 0x3F] | sb[6][a & 0x3F] |
           sb[1][(b >> 24) & 0x3F] | sb[3][(b >> 16) & 0x3F] | sb[5][(b >> 8) & 0x3F] | sb[7][b & 0x3F];
}

// Exchanges the bits of a (shifted by n) and b selected by the mask: the initial and the final
// permutation (ip_table and its inverse) are five such exchanges each.
inline void exchange(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
    uint32_t w = ((a >> n) ^ b) & mask;
    b ^= w;
    a ^= w << n;
}

inline uint64_t des(uint64_t in, const unsigned int (*keys)[2]) {
    uint32_t l = (uint32_t)(in >> 32), r = (uint32_t)in;
    exchange(l, r, 4, 0x0f0f0f0fu);
    exchange(l, r, 16, 0x0000ffffu);
    exchange(r, l, 2, 0x33333333u);
    exchange(r, l, 8, 0x00ff00ffu);
    exchange(l, r, 1, 0x55555555u);
    for (int i = 0; i < 16; i += 2) {
        l ^= feistel(r, keys[i]);
        r ^= feistel(l, keys[i + 1]);
    }
    // The halves are exchanged after the last round.
    std::swap(l, r);
    exchange(l, r, 1, 0x55555555u);
    exchange(r, l, 8, 0x00ff00ffu);
    exchange(r, l, 2, 0x33333333u);
    exchange(l, r, 16, 0x0000ffffu);
    exchange(l, r, 4, 0x0f0f0f0fu);
    return (uint64_t)l << 32 | r;
}

uint64_t encipher(const KeySchedule& s, uint64_t v) { return des(v, s.enc); }
uint64_t decipher(const KeySchedule& s, uint64_t v) { return des(v, s.dec); }

void des_in_place(const KeySchedule& s, unsigned char* b) { block_out(encipher(s, block_in(b)), b); }

}  // namespace

int is_swap() { return forced_order >= 0 ? forced_order : hostSwapped; }

unsigned int reverse_order(unsigned int w) {
    return (w & 0xFF) << 24 | (w & 0xFF00) << 8 | (w >> 8 & 0xFF00) | w >> 24;
}

void force_word_order(int swapped) { forced_order = swapped < 0 ? -1 : (swapped ? 1 : 0); }
unsigned long schedules_built() { return built; }
void reload_settings() {
    settingsRead = false;
    not_initial_call = 0;
}

void use_values(const unsigned char K1[8], const unsigned char K3[8], const unsigned char chain[8],
                unsigned char mask) {
    memcpy(settings.K1, K1, 8);
    memcpy(settings.K3, K3, 8);
    memcpy(settings.chain, chain, 8);
    settings.mask = mask;
    settingsRead = true;
    not_initial_call = 0;
}

void initktab(const unsigned char key[8], KeySchedule& schedule) {
    const Tables& t = tables();
    uint64_t k = block_in(key);
    unsigned char keya[56];  // the selected key bits, C then D
    for (int i = 0; i < 56; i++) keya[i] = (k & t.masks[kseltab.pc1[i] - 1]) ? 1 : 0;
    KeySchedule& out = schedule;
    memset(&schedule, 0, sizeof schedule);
    for (int round = 0; round < 16; round++) {
        for (int s = 0; s < kseltab.shifts[round]; s++) {
            unsigned char c0 = keya[0], d0 = keya[28];
            memmove(keya, keya + 1, 27);
            keya[27] = c0;
            memmove(keya + 28, keya + 29, 27);
            keya[55] = d0;
        }
        for (int g = 0; g < 8; g++) {
            unsigned int v = 0;
            for (int j = 0; j < 6; j++) v = v << 1 | keya[kseltab.pc2[g * 6 + j] - 1];
            out.enc[round][g & 1] |= v << (24 - 8 * (g / 2));
        }
    }
    for (int round = 0; round < 16; round++) memcpy(out.dec[round], out.enc[15 - round], sizeof out.dec[round]);
}

void des_block_crypt(int direction, const KeySchedule& schedule, unsigned char block[8]) {
    uint64_t v = block_in(block);
    block_out(direction ? encipher(schedule, v) : decipher(schedule, v), block);
}

void encstring(int direction, const KeySchedule& schedule, const unsigned char iv[8], int length,
               unsigned char* data) {
    if (length <= 0) return;
    int n = length / 8, r = length % 8;
    uint64_t vec = block_in(iv);
    unsigned char pad[8];
    if (direction) {
        uint64_t prev = vec;
        for (int i = 0; i < n; i++) {
            prev = encipher(schedule, block_in(data + 8 * i) ^ prev);
            block_out(prev, data + 8 * i);
        }
        if (r) {
            block_out(encipher(schedule, prev), pad);
            for (int i = 0; i < r; i++) data[8 * n + i] ^= pad[i];
        }
        return;
    }
    // Deciphering: the remaining bytes first, while the last full block is still ciphertext.
    if (r) {
        block_out(encipher(schedule, n > 0 ? block_in(data + 8 * (n - 1)) : vec), pad);
        for (int i = 0; i < r; i++) data[8 * n + i] ^= pad[i];
    }
    for (int i = n - 1; i >= 0; i--) {
        uint64_t before = i > 0 ? block_in(data + 8 * (i - 1)) : vec;
        block_out(decipher(schedule, block_in(data + 8 * i)) ^ before, data + 8 * i);
    }
}

void shortnkey(unsigned char key[8]) {
    unsigned char copy[8];
    for (int i = 0; i < 8; i++) key[i] &= 0xFE;
    memcpy(copy, key, 8);
    initktab(settings.K1, ktab);
    des_in_place(ktab, key);
    for (int i = 0; i < 8; i++) key[i] ^= copy[i];
    for (int i = 0; i < 8; i += 2) key[i] &= settings.mask;
    for (int i = 1; i < 8; i += 2) key[i] &= 0xFE;
    initktab(settings.K3, ktab);
    des_in_place(ktab, key);
    memset(copy, 0, sizeof copy);
}

namespace {

void shdes(int direction, const unsigned char key[8], const unsigned char iv[8], int length, unsigned char* data) {
    if (!not_initial_call || memcmp(key, ref_key, 8) != 0) {
        memcpy(ref_key, key, 8);
        unsigned char shortened[8];
        memcpy(shortened, key, 8);
        shortnkey(shortened);
        initktab(shortened, ktable);
        memset(shortened, 0, sizeof shortened);
        not_initial_call = 1;
        built++;
    }
    encstring(direction, ktable, iv, length, data);
}

bool ticketFits(const struct ktc_token* t) { return t->ticketLen >= 0 && t->ticketLen <= MAXKTCTICKETLEN; }

const char* cellOf(const struct ktc_principal* p) { return p ? p->cell : ""; }

}  // namespace

int shdes_crypt(struct ktc_token* token, int direction) {
    if (!ticketFits(token)) return 0;
    readSettings();
    unsigned char key[8];
    uint32_t st = (uint32_t)token->startTime, en = (uint32_t)token->endTime;
    for (int i = 0; i < 4; i++) {
        key[i] = (unsigned char)(st >> (24 - 8 * i));
        key[4 + i] = (unsigned char)(en >> (24 - 8 * i));
    }
    shdes(direction, key, settings.chain, 8, reinterpret_cast<unsigned char*>(token->sessionKey.data));
    shdes(direction, key, settings.chain, token->ticketLen, reinterpret_cast<unsigned char*>(token->ticket));
    return 1;
}

}  // namespace brev::afscrypt

using namespace brev::afscrypt;

extern "C" int afs_GetToken(struct ktc_principal* server, struct ktc_token* token, struct ktc_principal* client) {
    int rc = ktc_GetToken(server, token, (int)sizeof(struct ktc_token), client);
    int err = errno;
    int result = 0;
    if (rc == 0) {
        result = shdes_crypt(token, 1);
        if (!result)
            dprintfx(D_ALWAYS, "afs_GetToken Service=%s: the token's ticket length %d lies outside its buffer; refused.\n",
                     cellOf(server), token->ticketLen);
    }
    dprintfx(D_AFS, "afs_GetToken Service=%s, rc=%d, errno =%d.\n", cellOf(server), rc, err);
    return result;
}

extern "C" int afs_SetToken(struct ktc_principal* server, struct ktc_token* token, struct ktc_principal* client) {
    if (time(nullptr) >= (time_t)token->endTime) return 3;
    if (!shdes_crypt(token, 0)) {
        dprintfx(D_ALWAYS, "afs_SetToken Service=%s: the token's ticket length %d lies outside its buffer; refused.\n",
                 cellOf(server), token->ticketLen);
        return 2;
    }
    int rc = ktc_SetToken(server, token, client, 0);
    int err = errno;
    shdes_crypt(token, 1);
    dprintfx(D_AFS, "afs_SetToken Service=%s, rc=%d, errno =%d.\n", cellOf(server), rc, err);
    return rc == 0 ? 1 : 2;
}

extern "C" void afs_LockToken(void*, struct ktc_token* token) { shdes_crypt(token, 1); }

extern "C" void afs_UnLockToken(void*, struct ktc_token* token) { shdes_crypt(token, 0); }
