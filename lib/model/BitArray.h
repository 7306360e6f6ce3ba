#pragma once
// A set of small non-negative numbers (logical CPUs, cores, windows) kept as bits, with the
// length the set was given. Unlike its base, a member set past the end grows the array.
// Two arrays are equal when they hold the same members, whatever their lengths.
#include <vector>

#include "core/BitVector.h"
#include "core/String.h"

class BvStream;

class BitArray : public BitVector {
public:
    static constexpr int maxBits = 1 << 16;

    explicit BitArray(int bits = 0) : BitVector(bits) {}

    // Adds a member (0 <= i < maxBits), growing the array to i + 1 when needed.
    void add(int i);
    void remove(int i) { BitVector::clear(i); }
    bool contains(int i) const { return test(i) != 0; }
    std::vector<int> members() const;

    // Grows the shorter of the two arrays to the other's length.
    static void equalize(BitArray& a, BitArray& b);
    // Intersection that keeps this array's length.
    BitArray& operator&=(const BitArray& o);

    bool operator==(const BitArray& o) const;
    bool operator!=(const BitArray& o) const { return !(*this == o); }

    // Members as ranges, ascending: "0-3,6"; "none" for an empty set.
    string toString() const;

    // Wire form: the length in bits, the number of 32-bit words, then the words (bit i is
    // bit i%32 of word i/32). The decoder refuses a length above maxBits or a word count that
    // does not match the length.
    int route(BvStream& s);
};
