#pragma once
// The execution daemon's log helpers; its lines go through dprintfx (core/Log.h) with the D_*
// flags of its debug keyword.
#include <string>

#include "core/Log.h"

namespace startd {

// A dispatch time as the log lines show it, "UNKNOWN" for 0.
std::string timeText(int t);

}  // namespace startd
