#pragma once
// Reading of configuration files into their raw form: global keyword lines and stanzas,
// each value with the file and line it came from. The format is described in
// docs/configuration.md; BvCluster builds the configuration objects from this form.
#include <string>
#include <vector>

namespace brev {

struct ConfigEntry {
    std::string keyword;  // upper case
    std::string value;    // as written, surrounding blanks removed
    std::string file;
    int line = 0;
};

struct RawStanza {
    std::string kind;  // "machine", "class", "user", "group", "cluster", "machine_group", "region"
    std::string name;
    std::string file;
    int line = 0;
    std::vector<ConfigEntry> entries;
};

struct RawConfig {
    std::vector<ConfigEntry> globals;
    std::vector<RawStanza> stanzas;
    std::vector<std::string> files;  // every file read, in order
};

// Stanza kinds the reader accepts, in the order of their numbers (see BvStanzaType).
bool isStanzaKind(const std::string& kind);

// Reads one file and appends what it holds to `out`. Returns false with `error` set to
// "<file>, line <n>: <fault>" (or "<file>: <fault>" when the file cannot be read).
bool parseConfigFile(const std::string& path, RawConfig& out, std::string& error);

// Same, from text already in memory; `name` stands for the file name in messages.
bool parseConfigText(const std::string& text, const std::string& name, RawConfig& out,
                     std::string& error);

// "<file>, line <n>: <fault>"
std::string configFault(const std::string& file, int line, const std::string& fault);

// Upper-cases a keyword; returns false when it holds other characters than letters,
// digits and underscores, or does not start with a letter.
bool normaliseKeyword(std::string& kw);

}  // namespace brev
