#pragma once
// A product root for one test (BREV_PRODUCT_ROOT): the checkpoint/restart product's stand-ins
// linked in at the product's fixed paths, and the record of their calls.
#include <string>
#include <vector>

namespace brevtest {

class ProductRoot {
public:
    // Lays the tree out below `dir` (which exists): "/opt/swcr/lib32/libswcr.so", the halt
    // program, extractcpu, the launcher and its restart program; "var/swcr" mode 01777.
    explicit ProductRoot(const std::string& dir);
    const std::string& path() const { return root_; }
    // The library without its checkpoint entry point, or none at all.
    void libraryWithoutCheckpoint();
    void noLibrary();
    // Lines of the stand-ins' call record ("<program> uid=<uid> <args>").
    std::vector<std::string> calls() const;
    // Waits (with a deadline) for a call line that contains `part`.
    bool waitForCall(const std::string& part, int seconds = 20) const;

private:
    std::string root_;
};

}  // namespace brevtest
