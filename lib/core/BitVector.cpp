/*
 * Keeps the bits in 32-bit words and holds one invariant: bits of the last word past bits_ are
 * zero. count(), first_set() and the comparison read whole words and rely on it, so a change that
 * could set such bits ends in trimTail().
 */
#include "core/BitVector.h"

BitVector::BitVector(int bits) { resize(bits); }

void BitVector::resize(int bits) {
    if (bits < 0) bits = 0;
    bits_ = bits;
    // Rounds up: 33 bits need (33 + 31) / 32 = 2 words.
    words_.resize((size_t)((bits + 31) / 32), 0);
    trimTail();
}

void BitVector::trimTail() {
    // With 35 bits the mask is (1 << 3) - 1 = 7. A multiple of 32 is left out, since its mask
    // would be 0 and wipe a full word.
    if (bits_ % 32 && !words_.empty()) words_.back() &= (1u << (bits_ % 32)) - 1;
}

void BitVector::set(int i) {
    if (i >= 0 && i < bits_) words_[i / 32] |= 1u << (i % 32);
}

void BitVector::clear(int i) {
    if (i >= 0 && i < bits_) words_[i / 32] &= ~(1u << (i % 32));
}

int BitVector::test(int i) const {
    if (i < 0 || i >= bits_) return 0;
    return (words_[i / 32] >> (i % 32)) & 1u;
}

void BitVector::setAll() {
    for (auto& w : words_) w = ~0u;
    trimTail();
}

void BitVector::clearAll() {
    for (auto& w : words_) w = 0;
}

int BitVector::first_clear() const {
    for (int i = 0; i < bits_; ++i)
        if (!test(i)) return i;
    return -1;
}

int BitVector::first_set() const {
    for (size_t w = 0; w < words_.size(); ++w) {
        // The zero check must come first: __builtin_ctz is undefined for 0.
        if (words_[w]) return (int)(w * 32) + __builtin_ctz(words_[w]);
    }
    return -1;
}

int BitVector::count() const {
    int n = 0;
    for (auto w : words_) n += __builtin_popcount(w);
    return n;
}

BitVector& BitVector::operator|=(const BitVector& o) {
    for (size_t w = 0; w < words_.size() && w < o.words_.size(); ++w) words_[w] |= o.words_[w];
    trimTail();
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& o) {
    // Words missing in o count as 0; an AND sets no bit, so no trim is needed.
    for (size_t w = 0; w < words_.size(); ++w) words_[w] &= w < o.words_.size() ? o.words_[w] : 0;
    return *this;
}

bool BitVector::operator==(const BitVector& o) const { return bits_ == o.bits_ && words_ == o.words_; }

string BitVector::toString() const {
    string s;
    for (int i = 0; i < bits_; ++i) s += test(i) ? '1' : '0';
    return s;
}

void BitVector::setWords(const std::vector<uint32_t>& w, int bits) {
    resize(bits);
    for (size_t i = 0; i < words_.size() && i < w.size(); ++i) words_[i] = w[i];
    trimTail();
}
