#pragma once
// The value forms the long listings share: locale times, abbreviated byte amounts, limits,
// soft limits that cannot pass their hard limits, and texts joined from string lists.
#include <ctime>
#include <vector>

#include "core/String.h"
#include "core/TimeLimit.h"

// Local time as "Mon Jan  2 15:04:05 2006" (the locale's date and time); `buffer` holds at
// least 64 bytes. Returns the buffer.
char* NLS_Time_r(char* buffer, time_t t);
// A step time as the listing shows it: empty when 0 (never happened).
string StepTimeText(time_t t);

// Bytes in the largest unit that keeps the number at or above 1: "512 b", "1.500 kb",
// "2.000 mb", ... (Format2: always three decimals above bytes; Format3: whole numbers
// without decimals). Negative amounts show as "0 b".
string& AbbreviatedByteFormat2(string& out, long long bytes);
string& AbbreviatedByteFormat3(string& out, long long bytes);

// Limits: -1 (or below), and the largest 64-bit value, are "unlimited". Time limits are
// written by FormatTimeLimit (core/TimeLimit.h); bytes: the abbreviated form with the exact
// count ("1.000 mb (1048576 bytes)"); units: the number ("100").
string& FormatByteLimit(string& out, long long limit);
string& FormatUnitLimit(string& out, long long limit);
// A soft limit above its set hard limit is lowered to it; an unset soft limit takes the
// hard one.
void AdjustSoftLimit32(int* hard, int* soft);
void AdjustSoftLimit64(long long* hard, long long* soft);

// Appends the texts; with `indent` set a newline and 22 blanks stand between two texts. A
// text that would take the whole past 8190 characters and every one after it is dropped
// (with -D a warning names the text gathered so far). A new copy (free()).
char* VectorStringToChar3(const std::vector<string>& list, int indent);
// The texts joined by `separator`; a positive `limit` stops before the text that would take
// the whole past it. A new copy (free()).
char* VectorStringToChar4(const std::vector<string>& list, const char* separator, int limit);
// Every line of `text` indented by `blanks` blanks.
string Margin(const string& text, int blanks);
// `text` without leading and trailing blanks, tabs and newlines.
string Strip(const string& text);
