/*
 * Text becomes raw configuration here: a file is read whole, cut into logical lines, and each line
 * becomes a stanza or a keyword entry. Parsing appends to the caller's RawConfig, so several files
 * can build up in one. Each call begins outside a stanza, so keyword lines before a file's first
 * header are global even when the previous file ended inside one. The first fault ends the parse,
 * and what was appended before it stays in the output, so a caller must not use the result after a
 * failure.
 */
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brev {

namespace {
// Lower case, because the parser folds a header's kind before looking it up and the comparison is
// exact.
const char* const kKinds[] = {"machine", "class", "user", "group", "cluster", "machine_group",
                              "region", "adapter"};

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A '#' at the start of a line, or after a blank, starts a comment.
std::string stripComment(const std::string& s) {
    // A '#' inside a word is kept: "a#b #c" gives "a#b ", whose last blank the caller trims. The
    // test for position 0 comes first so that s[i - 1] is not read before the start.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1]))))
            return s.substr(0, i);
    }
    return s;
}

bool validName(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n) {
        // The character tests of <cctype> are undefined for negative values, which a plain char
        // can hold for bytes above 127.
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return false;
    }
    return true;
}
}  // namespace

bool isStanzaKind(const std::string& kind) {
    for (const char* k : kKinds)
        if (kind == k) return true;
    return false;
}

std::string configFault(const std::string& file, int line, const std::string& fault) {
    if (line <= 0) return file + ": " + fault;
    return file + ", line " + std::to_string(line) + ": " + fault;
}

// Works in place, one character at a time, so a refused keyword is left changed up to the bad
// character: "ab-c" becomes "AB-c" and the result is false.
bool normaliseKeyword(std::string& kw) {
    if (kw.empty() || !std::isalpha(static_cast<unsigned char>(kw[0]))) return false;
    for (char& c : kw) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_')) return false;
        c = static_cast<char>(std::toupper(u));
    }
    return true;
}

bool parseConfigText(const std::string& text, const std::string& name, RawConfig& out,
                     std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    // Points into out.stanzas, which may move its elements when it grows; it stays valid because
    // it is set again right after each push_back.
    RawStanza* current = nullptr;
    // Recorded before parsing, so a file with a fault is listed too.
    out.files.push_back(name);
    while (std::getline(in, raw)) {
        ++lineNo;
        // Entries, stanzas and messages give the first physical line of a joined line, while
        // lineNo goes on counting the ones read.
        int firstLine = lineNo;
        std::string line = raw;
        // getline removes only the line feed. The carriage return has to go before the backslash
        // test, or a continuation in a file with CRLF endings would not be seen.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A backslash at the end of a line joins the next line to it.
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            std::string next;
            if (!std::getline(in, next)) {
                error = configFault(name, firstLine, "the last line ends with a continuation mark");
                return false;
            }
            ++lineNo;
            if (!next.empty() && next.back() == '\r') next.pop_back();
            // "A = 1\" followed by "   2" gives "A = 1 2". Joining comes before comment removal,
            // so a comment in one piece also hides the pieces joined after it.
            line += " " + trim(next);
        }
        // A NUL byte (a block of a damaged file) would end the value where the daemons read it.
        if (line.find('\0') != std::string::npos) {
            error = configFault(name, firstLine, "the line holds a NUL byte; the file may be damaged");
            return false;
        }
        // Removing the comment first lets a header carry one: "[machine n1] # x" still ends in ']'
        // below.
        line = trim(stripComment(line));
        if (line.empty()) continue;

        if (line[0] == '[') {
            if (line.back() != ']') {
                error = configFault(name, firstLine, "stanza header \"" + line + "\" lacks its closing ']'");
                return false;
            }
            // The line has both brackets here, so its length is at least 2. Extraction skips
            // blanks and leaves missing words empty: "[ Machine  n1 ]" gives "Machine", "n1" and
            // "".
            std::istringstream hs(line.substr(1, line.size() - 2));
            std::string kind, sname, extra;
            hs >> kind >> sname >> extra;
            for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!isStanzaKind(kind)) {
                error = configFault(name, firstLine,
                                    "unknown stanza kind \"" + kind +
                                        "\" (machine, class, user, group, cluster, machine_group "
                                        "or region)");
                return false;
            }
            if (sname.empty()) {
                error = configFault(name, firstLine, "stanza \"" + kind + "\" has no name");
                return false;
            }
            if (!extra.empty()) {
                error = configFault(name, firstLine, "stanza header has more than a kind and a name");
                return false;
            }
            if (!validName(sname)) {
                error = configFault(name, firstLine, "stanza name \"" + sname + "\" holds a character other than letters, digits, '_', '-' and '.'");
                return false;
            }
            out.stanzas.push_back(RawStanza{kind, sname, name, firstLine, {}});
            current = &out.stanzas.back();
            continue;
        }

        // Only the first '=' separates: "ARGS = a=b" gives the value "a=b". An empty value is
        // accepted.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = configFault(name, firstLine, "expected \"KEYWORD = value\", found \"" + line + "\"");
            return false;
        }
        std::string kw = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (kw.empty()) {
            error = configFault(name, firstLine, "a value without a keyword");
            return false;
        }
        if (!normaliseKeyword(kw)) {
            error = configFault(name, firstLine, "keyword \"" + kw + "\" holds a character other than letters, digits and '_'");
            return false;
        }
        // Nothing is merged or checked for duplicates: a repeated keyword gives one entry per
        // occurrence, in file order.
        ConfigEntry e{kw, value, name, firstLine};
        if (current)
            current->entries.push_back(std::move(e));
        else
            out.globals.push_back(std::move(e));
    }
    return true;
}

bool parseConfigFile(const std::string& path, RawConfig& out, std::string& error) {
    // Read with the system's calls: a stream takes a file it cannot read (a directory) for an
    // empty one, and an empty configuration file is a valid one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = configFault(path, 0, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A signal interrupted the read before it delivered data; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close may overwrite errno before the message is made.
            int e = errno;
            ::close(fd);
            error = configFault(path, 0, std::string("cannot be read: ") + std::strerror(e));
            return false;
        }
        break;
    }
    ::close(fd);
    return parseConfigText(text, path, out, error);
}

}  // namespace brev
