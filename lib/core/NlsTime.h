#pragma once
// A time as the messages show it ("Sun Dec 27 12:55:51 2026", local time), written into the
// caller's buffer, which is returned. A time that cannot be shown is written as its number.
#include <cstddef>
#include <ctime>

char* NLS_Time_r(char* buf, size_t size, time_t t);
