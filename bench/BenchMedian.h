#pragma once
// The median of a benchmark's samples (the middle one of a sorted copy; 0 when none).
#include <algorithm>
#include <vector>

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
