#pragma once
// A fixed-length set of bits, used for change sets and resource maps.
#include <cstdint>
#include <vector>

#include "core/String.h"

class BitVector {
public:
    explicit BitVector(int bits = 0);

    int size() const { return bits_; }
    // Changes the length; new bits are clear.
    void resize(int bits);

    // Indexes outside 0..size()-1 are ignored by set/clear and test as clear.
    void set(int i);
    void clear(int i);
    int test(int i) const;
    int operator[](int i) const { return test(i); }

    void setAll();
    void clearAll();
    // Index of the first clear (set) bit, or -1.
    int first_clear() const;
    int first_set() const;
    // Number of set bits.
    int count() const;
    bool any() const { return first_set() >= 0; }

    BitVector& operator|=(const BitVector& o);
    BitVector& operator&=(const BitVector& o);
    bool operator==(const BitVector& o) const;
    bool operator!=(const BitVector& o) const { return !(*this == o); }

    // "0101..." with bit 0 first.
    string toString() const;

    // Raw words (bit i is bit i%32 of word i/32), for encoders.
    const std::vector<uint32_t>& words() const { return words_; }
    void setWords(const std::vector<uint32_t>& w, int bits);

private:
    void trimTail();
    int bits_ = 0;
    std::vector<uint32_t> words_;
};
