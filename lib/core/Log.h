#pragma once
// The logging call of every program.
//
//   dprintfx(flags, fmt, ...)                       plain message
//   dprintfx(flags, set, number, defaultText, ...)  catalogue message
//
// flags is the message's 64-bit flag set, written with the D_* names of core/DebugFlags.h; the
// line is written when it shares a bit with the program's debug mask (D_ALWAYS is always
// enabled; no flag at all counts as D_ALWAYS). A disabled message costs one load and a test:
// nothing is formatted. A catalogue message uses the text of the opened catalogue for
// (set, number) and the default text otherwise; positional conversions ("%1$s") work in both
// forms. By convention the first argument of a catalogue message is dprintf_command().
//
// Output goes to the default printer (see dprintf_set_printer); without one, to stderr.
// Safe to call from any thread: each call reaches the log as one whole write.
#include <cstdarg>
#include <cstdint>

#include "core/DebugFlags.h"
#include "core/String.h"

class Printer;

void dprintfx(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t flags, int set, int number, const char* defaultText, ...)
    __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// The former split-word form (low word, high word): a call left in that form must not compile
// as a plain message with a null format.
void dprintfx(int low, int high, ...) = delete;

// Formats a message (plain or catalogue form, as dprintfx) into buf, whatever the mask.
void dprintfToBuf(string& buf, uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buf, uint64_t flags, int set, int number, const char* defaultText, ...)
    __attribute__((format(printf, 5, 6)));
void dprintfToBuf(string& buf, int low, int high, ...) = delete;

// Formats a catalogue message (the catalogue's text for set/number, else defaultText).
void vdprintf_catalogue(string& out, int set, int number, const char* defaultText, va_list ap);

// Nonzero when a message of these flags would be written.
int dprintf_flag_is_set(uint64_t flags);

// The program name used as the first argument of catalogue messages.
const char* dprintf_command();

// Sets the program name (the part after the last '/' is kept) and opens the catalogue
// "brev.cat" (found through NLSPATH) unless one is open already.
void dprintf_init(const char* program);

// The debug mask (D_ALWAYS is added when missing).
void dprintf_set_mask(uint64_t mask);
uint64_t dprintf_get_mask();

// Parses a debug keyword's value: names ("D_LOCKING"), numbers (decimal or 0x hex), and
// "D_ALL", separated by blanks or commas; a leading '-' removes a flag. Unknown words are
// ignored and reported in *unknown (when given) as a blank-separated list.
uint64_t dprintf_parse_flags(const char* keywordValue, string* unknown = nullptr);

// The printer that takes every log line (not owned; nullptr restores stderr).
void dprintf_set_printer(Printer* printer);

// Opens the message catalogue (catopen name, e.g. "brev.cat"); 0 when it was opened.
// Without a catalogue the default texts are used.
int dprintf_open_catalogue(const char* name);
void dprintf_close_catalogue();
