#include "startd/StartdSpecific.h"

#include <memory>

namespace startd {

StartdSpecific& StartdSpecific::current() {
    thread_local std::unique_ptr<StartdSpecific> mine(allocStartdSpecific());
    return *mine;
}

}  // namespace startd

// ---------------------------------------------------------------------------------------------
// The daemon's side

#include "startd/Startd.h"

int Startd::cfgErrno() { return startd::StartdSpecific::current().cfgErrno(); }
void Startd::cfgErrno(int e) { startd::StartdSpecific::current().cfgErrno(e); }

void Startd::configTracking() {
    tracking.settings.on = params.processTracking;
    tracking.settings.extensionDir = params.processTrackingExtension;
    tracking.settings.loader = params.processTrackingLoader;
    tracking.settings.hostName = params.hostName;
    tracking.process_tracking_start();
}
