/*
 * Builds a product tree of symbolic links to the build's programs and libraries below `dir`, lets
 * a test swap or remove the library in it, and reads back the lines of its calls file.
 */
#include "tests/support/ProductRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/Wait.h"

namespace brevtest {

namespace {
// Starts with a slash and is appended to root_ as a string; joining it as a filesystem path would
// drop the root.
const std::string kLib = "/opt/swcr/lib32/libswcr.so";

void link(const std::string& target, const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    // create_symlink fails on an existing entry. remove takes away the link itself, not its
    // target, and accepts a missing one.
    std::filesystem::remove(at);
    std::filesystem::create_symlink(target, at);
}

std::string built(const std::string& name) { return std::string(BREV_BIN_DIR) + "/" + name; }
std::string builtLib(const std::string& name) { return std::string(BREV_BIN_DIR) + "/../lib/" + name; }
}  // namespace

ProductRoot::ProductRoot(const std::string& dir) : root_(dir + "/product") {
    link(builtLib("libswcr.so"), root_ + kLib);
    link(built("bv_swr-halt"), root_ + "/opt/keltbv/Brev/resmgr/full/bin/bv_swr-halt");
    link(built("extractcpu"), root_ + "/opt/swr/bin/extractcpu");
    link(built("pexa"), root_ + "/usr/bin/pexa");
    link(built("pexarestart"), root_ + "/usr/bin/pexarestart");
    // Made open to all users with the sticky bit, so programs under different ids can write there.
    std::filesystem::create_directories(root_ + "/var/swcr");
    ::chmod((root_ + "/var/swcr").c_str(), 01777);
}

void ProductRoot::libraryWithoutCheckpoint() { link(builtLib("libswcr_nockpt.so"), root_ + kLib); }

void ProductRoot::noLibrary() { std::filesystem::remove(root_ + kLib); }

std::vector<std::string> ProductRoot::calls() const {
    std::vector<std::string> out;
    // A missing file gives an empty list.
    std::ifstream in(root_ + "/var/swcr/calls");
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

bool ProductRoot::waitForCall(const std::string& part, int seconds) const {
    // Rereads the whole file on each check, so a call recorded before the wait began also matches.
    return waitUntil(
        [&] {
            for (const std::string& l : calls())
                if (l.find(part) != std::string::npos) return true;
            return false;
        },
        std::chrono::seconds(seconds));
}

}  // namespace brevtest
