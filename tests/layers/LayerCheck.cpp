#include "tests/layers/LayerCheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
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
                } else if (to.kind == "prog" && inPartFolder(rel)) {
                    auto d = daemonHeaders().find(from.folder);
                    if (d != daemonHeaders().end() && d->second.count(hrel.generic_string()))
                        out.push_back(where + ": a part or record of the program never includes the daemon's header");
                }
            }
        }
    }
    return out;
}

}  // namespace brevtest
