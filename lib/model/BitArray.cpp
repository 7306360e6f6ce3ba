/*
 * Adds growth, listing, comparison, range text and a wire form to the 32-bit words of BitVector.
 * members() yields ascending numbers, and toString() depends on that order to find its ranges.
 * route() serves both directions and checks a decoded length before it allocates.
 */
#include "model/BitArray.h"

#include "core/Log.h"
#include "wire/BvStream.h"

void BitArray::add(int i) {
    // Numbers out of range are ignored without a report.
    if (i < 0 || i >= maxBits) return;
    if (i >= size()) resize(i + 1);
    set(i);
}

std::vector<int> BitArray::members() const {
    std::vector<int> m;
    const std::vector<uint32_t>& w = words();
    for (size_t k = 0; k < w.size(); ++k) {
        uint32_t x = w[k];
        while (x) {
            // Takes the lowest set bit, which x &= x - 1 then clears: word 1 holding binary 101
            // gives 32, then 34. The loop condition keeps zero away from __builtin_ctz, where the
            // result is undefined.
            int b = __builtin_ctz(x);
            m.push_back((int)k * 32 + b);
            x &= x - 1;
        }
    }
    return m;
}

void BitArray::equalize(BitArray& a, BitArray& b) {
    if (a.size() < b.size()) a.resize(b.size());
    else if (b.size() < a.size()) b.resize(a.size());
}

BitArray& BitArray::operator&=(const BitArray& o) {
    BitVector::operator&=(o);
    return *this;
}

bool BitArray::operator==(const BitArray& o) const {
    const std::vector<uint32_t>& a = words();
    const std::vector<uint32_t>& b = o.words();
    size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t k = 0; k < n; ++k) {
        // Words past the shorter array's end count as zero.
        uint32_t x = k < a.size() ? a[k] : 0, y = k < b.size() ? b[k] : 0;
        if (x != y) return false;
    }
    return true;
}

string BitArray::toString() const {
    std::vector<int> m = members();
    if (m.empty()) return string("none");
    string s;
    // For 0,1,2,3,6 the first pass runs j to index 3 and writes "0-3"; the next starts at index 4
    // and writes "6".
    for (size_t i = 0; i < m.size();) {
        size_t j = i;
        while (j + 1 < m.size() && m[j + 1] == m[j] + 1) ++j;
        if (!s.empty()) s += ",";
        s += j > i ? string::format("%d-%d", m[i], m[j]) : string::format("%d", m[i]);
        i = j + 1;
    }
    return s;
}

int BitArray::route(BvStream& s) {
    int bits = size();
    int n = (int)words().size();
    if (!s.route(bits) || !s.route(n)) return 0;
    if (s.isDecoding()) {
        // The range is tested first, so bits + 31 cannot overflow. 33 bits need exactly 2 words.
        if (bits < 0 || bits > maxBits || n != (bits + 31) / 32) {
            dprintfx(D_ALWAYS, "%s: refused a processor set of %d bits in %d words.\n", dprintf_command(), bits, n);
            return 0;
        }
        std::vector<uint32_t> w((size_t)n, 0);
        for (int i = 0; i < n; ++i) {
            unsigned v = 0;
            if (!s.route(v)) return 0;
            w[(size_t)i] = v;
        }
        // Stored only after every word has arrived, so a failed read leaves the set unchanged.
        setWords(w, bits);
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        unsigned v = words()[(size_t)i];
        if (!s.route(v)) return 0;
    }
    return 1;
}
