#pragma once
// Calls a second of one operation made by several client threads, and the line that prints a
// figure's rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "BenchMedian.h"

// `total` calls of fn from `clients` threads, then `done` (true once everything arrived); calls
// a second, 0 when a call or `done` failed.
inline double clientRate(int total, int clients, const std::function<bool()>& fn, const std::function<bool()>& done) {
    std::atomic<int> left{total}, bad{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&] {
            while (left.fetch_sub(1) > 0)
                if (!fn()) bad++;
        });
    for (auto& t : ts) t.join();
    bool ok = done();
    double r = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return bad.load() == 0 && ok ? r : 0;
}

// "  <what>  min  median  max /s" over the rounds.
inline void printRate(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-62s min %7.0f  median %7.0f  max %7.0f /s\n", what, v.front(), median(v), v.back());
}
