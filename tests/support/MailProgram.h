#pragma once
// Test mail programs that write what they take into one file.
#include <string>

namespace brevtest {

// The lines that make a test mail program take its turn: the daemons hand several mails to the
// mail program at once, and the lines of two mails must not mix in the file they go to. To stand
// right after the program's "#!/bin/sh" line; `file` is the file the mails go to.
inline std::string oneMailAtATime(const std::string& file) { return "exec 9>>'" + file + ".lock'\nflock 9\n"; }

}  // namespace brevtest
