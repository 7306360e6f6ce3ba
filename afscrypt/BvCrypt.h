#pragma once
// bv_crypt: AFS tokens kept enciphered in a program's memory.
//
// A program that holds AFS tokens links this object and gets and sets them through
// afs_GetToken and afs_SetToken; between those calls the token's session key and the first
// ticket-length bytes of its ticket stay enciphered (DES in CBC mode, FIPS 46 and 81).
// afs_LockToken enciphers a token in place and afs_UnLockToken deciphers it.
//
// What this protects against, and what not: the key of each token is derived from the
// token's own start and end times, which stay in clear beside the enciphered fields, and
// from fixed keys every cooperating program shares. Anyone who can read the program's
// memory and knows (or reads) those fixed keys can decipher the token. The cipher keeps
// tokens from casual reading (a core file, a memory dump glanced at), nothing more.
//
// The fixed keys, the chaining vector and the byte mask of the key-shortening step are
// settings of the cluster configuration (AFS_TOKEN_K1, AFS_TOKEN_K3, AFS_TOKEN_CHAIN: 16
// hexadecimal digits each; AFS_TOKEN_MASK: 2 hexadecimal digits), read once when the first
// token is ciphered; without them (or without a configuration) the built-in defaults hold.
// Every program that exchanges enciphered tokens with another must use the same values.
// They are never logged.
//
// A token whose ticket length lies outside the ticket buffer (below 0 or above
// MAXKTCTICKETLEN) is refused: Get gives 0, Set gives 2, Lock and UnLock leave it as it is.
//
// The key schedule cache is process-wide and unlocked: calls must not run in two threads
// of one process at the same time.
// The AFS headers declare C functions without saying so.
extern "C" {
#include <afs/param.h>
#include <afs/stds.h>
#include <afs/auth.h>
}
// Those headers define min and max as macros, which the C++ library cannot live with.
#undef min
#undef max

extern "C" {
// 1: fetched and enciphered; 0: the AFS client library refused (token as it left it).
int afs_GetToken(struct ktc_principal* server, struct ktc_token* token, struct ktc_principal* client);
// 1: stored; 2: the library refused; 3: the token has expired (nothing done).
int afs_SetToken(struct ktc_principal* server, struct ktc_token* token, struct ktc_principal* client);
// Enciphers (Lock) or deciphers (UnLock) the token in place; the first argument is unused.
void afs_LockToken(void* ignored, struct ktc_token* token);
void afs_UnLockToken(void* ignored, struct ktc_token* token);
}

namespace brev::afscrypt {

// The inner steps, for the tests and the benchmark.
// The sixteen subkeys in encryption and in decryption order, each as two words: its 6-bit
// groups 1, 3, 5, 7 and 2, 4, 6, 8 at bits 24, 16, 8 and 0.
struct KeySchedule {
    unsigned int enc[16][2];
    unsigned int dec[16][2];
};
void initktab(const unsigned char key[8], KeySchedule& schedule);
// One DES block in place (direction 1 enciphers, 0 deciphers).
void des_block_crypt(int direction, const KeySchedule& schedule, unsigned char block[8]);
// DES-CBC over length bytes in place; a final partial block is exclusive-ored with the DES
// encipherment of the last ciphertext block (the vector when there is none).
void encstring(int direction, const KeySchedule& schedule, const unsigned char iv[8], int length,
               unsigned char* data);
void shortnkey(unsigned char key[8]);
// Ciphers the session key and the ticket of a token under its time-derived key. Returns 0
// (nothing touched) when the ticket length lies outside the buffer, else 1.
int shdes_crypt(struct ktc_token* token, int direction);
int is_swap();
unsigned int reverse_order(unsigned int word);

// Forces the host word order the block loads assume (1 least significant byte first, 0
// most significant first, -1 as the host is).
void force_word_order(int swapped);
// How many key schedules shdes has built (the one-entry cache's misses).
unsigned long schedules_built();
// Rereads the settings at the next use and empties the schedule cache.
void reload_settings();
// Uses these values instead of the settings (until reload_settings), and empties the cache.
void use_values(const unsigned char K1[8], const unsigned char K3[8], const unsigned char chain[8],
                unsigned char mask);

}  // namespace brev::afscrypt
