#pragma once
// The keywords the configuration knows by type. Values of these keywords are checked when
// the files are read (a number where a number is meant, ...), and their defaults apply when
// no stanza and no global line sets them. Keywords not in the table are kept as text and
// read by name; docs/configuration.md lists every keyword, known here or not.
#include <string>

namespace brev {

enum class KwType { String, Int, Bool, List, Limit };

struct KeywordInfo {
    const char* name;          // upper case
    KwType type;
    const char* defaultValue;  // nullptr: no default (empty)
};

// nullptr when the keyword is not in the table. `kw` must be upper case.
const KeywordInfo* findKeyword(const std::string& kw);

// Checks `value` against the keyword's type; on a fault returns false with `why` set.
bool checkKeywordValue(const KeywordInfo& info, const std::string& value, std::string& why);

// Value parsers shared by the typed accessors.
bool parseInt(const std::string& s, long long& out);
bool parseBool(const std::string& s, bool& out);
// A time limit: "unlimited", seconds, or [[hh:]mm:]ss; -1 is unlimited.
bool parseTimeLimit(const std::string& s, long long& out);
// "hard[,soft]"; a missing soft limit equals the hard one.
bool parseLimitPair(const std::string& s, long long& hard, long long& soft);

}  // namespace brev
