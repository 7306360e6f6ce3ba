#include "startd/StartdSpecific.h"

#include <memory>

namespace startd {

StartdSpecific& StartdSpecific::current() {
    thread_local std::unique_ptr<StartdSpecific> mine(allocStartdSpecific());
    return *mine;
}

}  // namespace startd
