/*
 * Converts and displays configuration text through four public routines that share no state.
 * Argument words are cut into items by a scan from the right, cluster files are split into stanzas
 * at their label lines, and a configuration text is rewritten line by line beside an exact copy.
 * Text that does not fit gives an empty list or no output.
 */
#include "commands/ConfigCommand.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "commands/CmdUtil.h"
#include "config/BvrConfig.h"
#include "core/Log.h"

// Each separator claims the word before it as its keyword, so what lies between belongs to the
// earlier value. The words A=1, 2 and B=x join to "A=1 2 B=x ", giving starts 6 and 0 and the
// items "A=1 2" and "B=x ", the last with its trailing blank.
std::vector<std::string> strings_convert(const std::vector<std::string>& words, char separator) {
    if (words.empty()) return {};
    std::string text;
    for (const std::string& w : words) text += w + " ";
    const char sep = separator;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Start positions of the items, found from the end of the text.
    std::vector<size_t> starts;
    long i = static_cast<long>(text.size()) - 1;
    while (i >= 0) {
        if (text[i] != sep) {
            --i;
            continue;
        }
        if (i > 0 && std::strchr("!=><", text[i - 1])) {  // an operator of a value
            // Stepping over both characters keeps !=, ==, >= and <= inside the value, so
            // "R=(M>=64)" stays one item.
            i -= 2;
            continue;
        }
        long j = i - 1;
        while (j >= 0 && blank(text[j])) --j;
        if (j < 0 || text[j] == sep) return {};  // no keyword before this '='
        long k = j;
        while (k > 0 && !blank(text[k - 1])) --k;
        starts.push_back(static_cast<size_t>(k));
        // The scan resumes left of the whole word, so "A=B=5" is one item starting at A.
        i = k - 1;
    }
    // Words before the first keyword, or no keyword at all.
    if (starts.empty() || starts.back() != 0) return {};
    std::vector<std::string> items;
    for (size_t n = starts.size(); n-- > 0;) {
        size_t from = starts[n];
        size_t to = n > 0 ? starts[n - 1] - 1 : text.size();  // the cut blank is dropped
        std::string item = text.substr(from, to - from);
        if (item.find(sep) == std::string::npos) item += sep;
        items.push_back(item);
    }
    return items;
}

// Text without '=', or with nothing after the first one, prints nothing. The default host is
// tested before the '#' form, so its value is printed as it stands.
void show_config_result(const char* text) {
    if (!text) return;
    std::string t = text;
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq + 1 >= t.size()) return;
    std::string left = t.substr(0, eq), value = t.substr(eq + 1);
    size_t colon = left.find(':');
    std::string host = left.substr(0, colon);
    std::string kw = colon == std::string::npos ? std::string() : left.substr(colon + 1);
    bool isDefault = strcasecmp(host.c_str(), "default") == 0;
    if (value == "NULL") {
        if (isDefault)
            catOut(61, 14, "No configured default value has been set for %1$s.\n", kw.c_str());
        else
            catOut(61, 15, "No configured value has been set for %1$s on %2$s.\n", kw.c_str(), host.c_str());
    } else if (isDefault) {
        catOut(61, 17, "%1$s = %2$s\n", kw.c_str(), value.c_str());
    } else if (value[0] == '#') {
        catOut(61, 15, "No configured value has been set for %1$s on %2$s.\n", kw.c_str(), host.c_str());
        // The form is #source#inherited: "#default#T" has its second mark at 8, giving the source
        // default and the value T. With nothing after a second mark, only the message above
        // appears.
        size_t mark = value.find('#', 1);
        if (mark != std::string::npos && mark + 1 < value.size()) {
            std::string source = value.substr(1, mark - 1), inherited = value.substr(mark + 1);
            if (strcasecmp(source.c_str(), "default") == 0)
                catOut(61, 18, "The configured default value: %1$s is used.\n", inherited.c_str());
            else
                catOut(61, 20, "The configured value from machine group %1$s %2$s is used.\n", source.c_str(),
                       inherited.c_str());
        }
    } else {
        catOut(61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), kw.c_str(), value.c_str());
    }
}

namespace {
// A colon anywhere in a line that is neither comment nor blank makes it a label, so such a line
// also ends the stanza before it.
bool isLabelLine(const std::string& line) {
    if (ckcommentln(line.c_str()) || (!line.empty() && line[0] == '#') || blankline(line.c_str())) return false;
    return line.find(':') != std::string::npos;
}

// The stanza name of a label line and what follows its ':'.
void splitLabel(const std::string& line, std::string& name, std::string& rest) {
    size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = b;
    while (e < line.size() && !std::isspace(static_cast<unsigned char>(line[e])) && line[e] != ':') ++e;
    name = line.substr(b, e - b);
    // Searching from the end of the name allows blanks before the colon: "bv-config : A = 1" gives
    // bv-config and " A = 1".
    size_t colon = line.find(':', e);
    rest = colon == std::string::npos ? std::string() : line.substr(colon + 1);
}
}  // namespace

// Lines before the first label and stanzas of other names are skipped. A bv-setup stanza is copied
// without raising the count. An unreadable or null cluster file gives 0 and leaves both outputs
// untouched.
int gen_tmp_configs(const char* clusterFile, const char* configOut, const char* adminOut) {
    std::ifstream in(clusterFile ? clusterFile : "");
    if (!in) return 0;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string config;
    int count = 0;
    for (size_t i = 0; i < lines.size();) {
        if (!isLabelLine(lines[i])) {
            ++i;
            continue;
        }
        std::string name, rest;
        splitLabel(lines[i], name, rest);
        size_t end = i + 1;
        while (end < lines.size() && !isLabelLine(lines[end])) ++end;
        if (!strcasecmp(name.c_str(), "bv-config") || !strcasecmp(name.c_str(), "bv-setup")) {
            config += "# Automatically generated from stanza " + name + " of file " + clusterFile + ".\n";
            // The label becomes a comment, and text after its colon gets a line of its own so that
            // it stays in effect.
            config += "# " + name + ":\n";
            if (!rest.empty()) config += rest + "\n";
            for (size_t k = i + 1; k < end; ++k) config += lines[k] + "\n";
            if (!strcasecmp(name.c_str(), "bv-config")) ++count;
        } else if (!strcasecmp(name.c_str(), "bv-regions")) {
            FILE* a = std::fopen(adminOut, "a");
            if (!a) {
                catErr(1, 55, "%1$s: 2512-409 unable to create file %2$s.\n",
                       "int gen_tmp_configs(const char*, const char*, const char*)", adminOut);
                return count;
            }
            std::fprintf(a, "\n# Automatically generated from stanza %s of file %s.\n", name.c_str(), clusterFile);
            std::fprintf(a, "%s: %s\n", name.c_str(), rest.c_str());
            for (size_t k = i + 1; k < end; ++k) std::fprintf(a, "%s\n", lines[k].c_str());
            std::fclose(a);
            ++count;
        }
        i = end;
    }
    if (count > 1) config += std::string("ADMIN_FILE = ") + adminOut + "\n";
    FILE* c = std::fopen(configOut, "a");
    if (c) {
        std::fwrite(config.data(), 1, config.size(), c);
        std::fclose(c);
    }
    return count;
}

namespace brev {

// `key` and `unless` must be lower case, since they are searched in a lowered copy of the line.
// With key admin and unless admin_file, "ADMIN = x" gets its '#' while "ADMIN_FILE = y" stays.
void commentOut(const std::string& text, const char* key, const char* unless, const std::string& append,
                std::string& saved, std::string& changed) {
    saved.clear();
    changed.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only a last line without a newline sets eof here, so `saved` ends up identical to
        // `text`.
        bool newline = !in.eof();
        std::string l = line + (newline ? "\n" : "");
        saved += l;
        if (ckcommentln(line.c_str()) || (!line.empty() && line[0] == '#') || blankline(line.c_str())) {
            changed += l;
            continue;
        }
        std::string lower = line;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find(key) != std::string::npos && !(unless && lower.find(unless) != std::string::npos))
            changed += "#" + l;
        else
            changed += l;
    }
    // Without this newline the appended text would run on into an unfinished last line.
    if (!append.empty() && !changed.empty() && changed.back() != '\n') changed += "\n";
    changed += append;
}

}  // namespace brev
