#pragma once
// A time limit as the listings and the messages about limits show it.
#include "core/String.h"

// "unlimited" for -1 (or below) and for the largest 64-bit value; otherwise
// "H:MM:SS (N seconds)". Writes `out` and returns it.
string& FormatTimeLimit(string& out, long long limit);
