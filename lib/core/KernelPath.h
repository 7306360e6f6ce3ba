#pragma once
// Every path a program reads from the kernel (/proc, /sys, /var/run/utmp, /dev) goes through one
// root prefix, so that tests can point the programs at a fixture tree. The prefix is the value of
// BREV_ROOT_PREFIX when the program first asks (trailing '/' dropped); unset or empty: the real files.
#include "core/String.h"

namespace brev {
// The value of the environment variable `var` as a root prefix: trailing '/' dropped, empty when unset.
string rootPrefixFrom(const char* var);
const string& kernelRoot();
// prefix + absolute ("/proc/meminfo" -> "<prefix>/proc/meminfo").
string kernelPath(const char* absolute);
inline string kernelPath(const string& absolute) { return kernelPath(absolute.c_str()); }
}  // namespace brev
