#include "tests/layers/LayerCheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace brevtest {
namespace {

// The layers of lib/ and what each may include (itself and what it stands on).
const std::map<std::string, std::set<std::string>>& layers() {
    static const std::map<std::string, std::set<std::string>> m = [] {
        std::map<std::string, std::set<std::string>> r;
        const std::vector<std::string> stack = {"core", "containers", "thread", "wire", "model", "config", "daemon"};
        std::set<std::string> below;
        for (const std::string& l : stack) {
            below.insert(l);
            r[l] = below;
            if (l == "core") r["dbapi"] = {"core", "dbapi"};
            if (l == "model") below.insert("dbapi");  // config and daemon stand on dbapi
        }
        return r;
    }();
    return m;
}

// The programs' folders (one program, or the commands, each).
const std::set<std::string>& programs() {
    static const std::set<std::string> s = {"negotiator", "schedd",   "startd",     "starter",  "master",
                                            "resmgr",     "regmgr",   "configurator", "commands", "userproxy",
                                            "checkpriv",  "kbdd",     "afscrypt",   "platform"};
    return s;
}

// The daemon headers of the programs whose parts and records live in sub-folders: no file of a
// sub-folder (tests/ and fuzz/ aside) includes them.
const std::map<std::string, std::set<std::string>>& daemonHeaders() {
    static const std::map<std::string, std::set<std::string>> m = {{"schedd", {"schedd/SqDaemon.h"}}};
    return m;
}

// The wings of a program whose files live in sub-folders by what they serve, each with its
// rank: a file of a wing includes the headers of its own wing and of the wings below it. A
// wing's header never includes the daemon's headers; its sources may (the handlers and the
// daemon's own members defined there reach the daemon). A source of a wing may also include a
// higher wing's header that declares a class whose members it defines (a class spread over
// wings). The headers of the program's own folder other than the daemon's are shared by every
// wing and include no wing's header and no daemon header.
struct Wings {
    std::map<std::string, int> rank;
    std::set<std::string> daemon;
    // The sources that still reach up into a higher wing, and which: these stand, none is added.
    std::set<std::pair<std::string, std::string>> standing;
};

const std::map<std::string, Wings>& wings() {
    static const std::map<std::string, Wings> m = {
        {"startd",
         {{{"machine", 1}, {"network", 1}, {"steps", 2}, {"tree", 3}},
          {"startd/Startd.h", "startd/StartdNet.h", "startd/StartdCommandTable.h"},
          // The run policy of the machine's situation suspends, resumes and ends steps; the
          // step's network tables travel on the tree's links and check step identifiers.
          {{"startd/machine/MachineSituation.cpp", "steps"},
           {"startd/network/StartdNetwork.cpp", "steps"},
           {"startd/network/StartdNetwork.cpp", "tree"}}}},
    };
    return m;
}

// The programs whose daemon header only the daemon's own files include (the daemon, its
// handlers and command table, main): its job managers, processes and orders get what they use of
// it handed down.
const std::map<std::string, std::pair<std::string, std::set<std::string>>>& daemonOnly() {
    static const std::map<std::string, std::pair<std::string, std::set<std::string>>> m = {
        {"starter",
         {"starter/Starter.h",
          {"starter/Starter.cpp", "starter/StarterInbound.cpp", "starter/StarterCommandTable.cpp", "starter/main.cpp"}}},
    };
    return m;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The classes whose members a source defines ("Name::member(" at the start of a line).
std::set<std::string> definedMembersOf(const fs::path& source) {
    static const std::regex def(R"((?:^|\n)(?:[^\s#/][^\n;(){}=]*?)?\b([A-Za-z_]\w*)::~?[A-Za-z_]\w*\s*\()");
    std::set<std::string> out;
    const std::string text = readAll(source);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// The classes a header declares with their body.
std::set<std::string> classesOf(const fs::path& header) {
    static const std::regex cls(R"((?:^|\n)\s*(?:class|struct)\s+([A-Za-z_]\w*)\s*(?:final\s*)?[:{])");
    std::set<std::string> out;
    const std::string text = readAll(header);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), cls); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

// The wing of a program file ("" for the program's own folder or its tests).
std::string wingOf(const fs::path& rel) {
    auto it = rel.begin();
    if (it == rel.end() || ++it == rel.end()) return "";
    std::string sub = it->string();
    if (++it == rel.end()) return "";
    return sub;
}

bool isHeader(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".hpp"; }

// The rule the wings of `program` break with this include, or "".
std::string wingRule(const std::string& program, const fs::path& from, const fs::path& fromAbs, const fs::path& to,
                     const fs::path& toAbs) {
    auto w = wings().find(program);
    if (w == wings().end()) return "";
    const Wings& ws = w->second;
    const std::string fw = wingOf(from), tw = wingOf(to);
    if (fw == "tests" || fw == "fuzz" || tw == "tests" || tw == "fuzz") return "";
    const bool toDaemon = ws.daemon.count(to.generic_string()) != 0;
    if (fw.empty()) {
        if (!isHeader(from) || ws.daemon.count(from.generic_string())) return "";
        if (toDaemon) return "a shared header of the program never includes the daemon's header";
        if (!tw.empty()) return "a shared header of the program never includes a wing's header";
        return "";
    }
    auto fr = ws.rank.find(fw);
    if (fr == ws.rank.end()) return program + "/" + fw + " is not a wing of the program";
    if (toDaemon) return isHeader(from) ? "a wing's header never includes the daemon's header" : "";
    if (tw.empty() || tw == fw) return "";
    auto tr = ws.rank.find(tw);
    if (tr != ws.rank.end() && tr->second < fr->second) return "";
    if (ws.standing.count({from.generic_string(), tw})) return "";
    if (!isHeader(from)) {
        std::set<std::string> defined = definedMembersOf(fromAbs);
        for (const std::string& c : classesOf(toAbs))
            if (defined.count(c)) return "";
    }
    return "the " + tw + " wing is not below the " + fw + " wing";
}

// Whether a file of a program lies in a sub-folder of its parts (not its tests).
bool inPartFolder(const fs::path& rel) {
    auto it = rel.begin();
    if (it == rel.end() || ++it == rel.end()) return false;
    std::string sub = it->string();
    if (++it == rel.end()) return false;  // a file of the program's own folder
    return sub != "tests" && sub != "fuzz";
}

bool isSource(const fs::path& p) {
    std::string e = p.extension().string();
    return e == ".cpp" || e == ".h" || e == ".hpp" || e == ".c" || e == ".def";
}

// Where a file of the tree lies: {"lib", layer, inTests} or {"prog", folder} or {"other", top}.
struct Place {
    std::string kind;
    std::string folder;
    bool testCode = false;  // under lib/<layer>/tests or lib/<layer>/fuzz
};

Place placeOf(const fs::path& rel) {
    auto it = rel.begin();
    if (it == rel.end()) return {"other", "", false};
    std::string top = it->string();
    ++it;
    if (top == "lib" && it != rel.end()) {
        Place p{"lib", it->string(), false};
        ++it;
        if (it != rel.end()) {
            std::string sub = it->string();
            ++it;
            p.testCode = (sub == "tests" || sub == "fuzz") && it != rel.end();
        }
        return p;
    }
    if (programs().count(top)) return {"prog", top, false};
    return {"other", top, false};
}

}  // namespace

std::vector<std::string> layerViolations(const std::string& rootDir) {
    std::vector<std::string> out;
    const fs::path root = fs::weakly_canonical(rootDir);
    const std::regex inc(R"(^\s*#\s*include\s*([<"])([^">]+)[">])");
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string name = p.filename().string();
        if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0 || name == "corpus" ||
                                   name == "reproducers")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && isSource(p)) files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        const fs::path rel = fs::relative(f, root);
        const Place from = placeOf(rel);
        if (from.kind == "other") continue;  // tests/, bench/, docs: no rule
        std::ifstream in(f);
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            std::smatch m;
            if (line.find("include") == std::string::npos || !std::regex_search(line, m, inc)) continue;
            const std::string name = m[2].str();
            // Resolved as the compiler would: beside the file ("..." only), under lib/, under
            // the root.
            std::vector<fs::path> tries;
            if (m[1].str() == "\"") tries.push_back(f.parent_path() / name);
            tries.push_back(root / "lib" / name);
            tries.push_back(root / name);
            fs::path hit;
            for (const fs::path& t : tries)
                if (fs::is_regular_file(t)) {
                    hit = fs::weakly_canonical(t);
                    break;
                }
            if (hit.empty()) continue;
            const fs::path hrel = fs::relative(hit, root);
            if (hrel.empty() || *hrel.begin() == "..") continue;
            const Place to = placeOf(hrel);
            std::string where = rel.generic_string() + ":" + std::to_string(lineNo) + ": includes " + hrel.generic_string();
            if (from.kind == "lib") {
                auto allowed = layers().find(from.folder);
                if (allowed == layers().end()) {
                    out.push_back(where + ": lib/" + from.folder + " is not a layer of lib/");
                } else if (to.kind == "lib") {
                    if (!allowed->second.count(to.folder))
                        out.push_back(where + ": lib/" + to.folder + " is above lib/" + from.folder);
                } else if (to.kind == "prog") {
                    out.push_back(where + ": lib/ never includes a program's header");
                } else {
                    bool support = hrel.generic_string().rfind("tests/support/", 0) == 0;
                    if (!(support && from.testCode))
                        out.push_back(where + ": lib/ includes only lib/ (its tests also tests/support)");
                }
            } else if (from.kind == "prog") {
                if (to.kind == "prog" && to.folder != from.folder) {
                    out.push_back(where + ": a program never includes another program's header");
                } else if (to.kind == "prog") {
                    if (inPartFolder(rel)) {
                        auto d = daemonHeaders().find(from.folder);
                        if (d != daemonHeaders().end() && d->second.count(hrel.generic_string()))
                            out.push_back(where + ": a part or record of the program never includes the daemon's header");
                    }
                    std::string why = wingRule(from.folder, rel, f, hrel, hit);
                    if (!why.empty()) out.push_back(where + ": " + why);
                    auto only = daemonOnly().find(from.folder);
                    if (only != daemonOnly().end() && hrel.generic_string() == only->second.first &&
                        wingOf(rel) != "tests" && wingOf(rel) != "fuzz" && !only->second.second.count(rel.generic_string()))
                        out.push_back(where + ": only the daemon, its handlers and command table include the daemon's header");
                }
            }
        }
    }
    return out;
}

}  // namespace brevtest
