#pragma once
// The include rules of the source tree (docs/foundation.md):
//  - lib/ is a stack: core < containers < thread < wire < model < config < daemon, with dbapi
//    on core alone (config and daemon stand on it). A file under lib/<layer>/, its tests and
//    fuzz targets included, includes headers of its own layer and the layers below only.
//  - No file under lib/ includes a program's header or a test's; the tests beside the
//    library code (lib/<layer>/tests, lib/<layer>/fuzz) may include the test-support
//    library (tests/support).
//  - A program includes no other program's header.
//  - Inside a program whose state is handed down to parts, the parts and records (the files of
//    its sub-folders, its tests aside) include none of the daemon's own headers: they get
//    what they use of the daemon from their caller (schedd/SqDaemon.h).
//  - Inside a program whose files live in wings (startd: machine and network, then steps, then
//    tree), a file of a wing includes its own wing's headers and those of the wings below; a
//    source may include a higher wing's header that declares a class whose members it defines,
//    and the daemon's headers (its handlers and the daemon's members). The wings' headers and
//    the shared headers of the program's own folder never include the daemon's headers, the
//    shared headers no wing's header either.
//  - Only the starter's own files (the starter, its handlers, its command table, main) include
//    the starter's header.
// An include is resolved as the compiler would: beside the including file, then under lib/,
// then under the repository root; one that resolves nowhere in the tree (a system header)
// is not looked at.
#include <string>
#include <vector>

namespace brevtest {

// One line per include that breaks a rule: "<file>:<line>: <what it includes>: <why>".
std::vector<std::string> layerViolations(const std::string& root);

}  // namespace brevtest
