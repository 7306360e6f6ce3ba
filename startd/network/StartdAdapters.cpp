// The machine's adapters as they change: the switch adapters' refresh, the scan for changed
// dynamic adapters and the reconfiguration it asks for, and the number of networks.
#include "config/BvConfig.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"

using namespace startd;

void Startd::evaluateSwitch() {
    static const char* fn = "void StartdMachine::evaluateSwitch()";
    std::unique_lock<std::shared_mutex> g(network.managed);
    // The free windows are compared before and after the refresh, so the adapter change bit is set
    // only when the list differs. A failed refresh is logged and the loop goes on with the next
    // adapter.
    for (BvAdapter* a : network.getSwitchAdapters()) {
        std::string name(a->adapterName().c_str());
        std::vector<int> before = network.service.freeWindows(name);
        std::string err;
        if (network.service.record_status(name, err) != 0) {
            dprintfx(D_ALWAYS, "%s\n", err.c_str());
        } else if (network.service.freeWindows(name) != before) {
            machine.setChangebit(M_ADAPTERS);
        }
        string text;
        dprintfx(D_FULLDEBUG, "%s: (%p) %s\n", fn, (void*)a, a->to_string(text).c_str());
    }
}

void Startd::checkReconfigAdapters() {
    static const char* fn = "void Startd::checkReconfigAdapters()";
    dprintfx(D_ACCOUNT, "HB: %s: going to evaluate Dynamic Adapters with ioctl_only=%d.\n", fn, adapterIoctlOnly);
    int bits = network.service.evaluateDynamicAdapters(adapterIoctlOnly != 0);
    dprintfx(D_ACCOUNT, "HB: evaluateDynamicAdapters returned 0x%x\n", bits);
    // Bit 0x4 counts only together with 0x8: a result of 0xC requests a reconfiguration and makes
    // later scans ioctl-only, while 0x4 alone changes nothing.
    if (bits & 0x8) {
        reconfigAdaptersFlag = 1;
        if (bits & 0x4) adapterIoctlOnly = 1;
    }
    // The flag is tested apart from the bits, so a reconfiguration requested earlier runs even
    // when this scan reports nothing.
    if (reconfigAdaptersFlag) reconfigAdapters();
}

void Startd::reconfigAdapters() {
    static const char* fn = "void Startd::reconfigAdapters()";
    dprintfx(D_ACCOUNT, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", fn, params.hostName.c_str());
    // Cleared before reconfig(), so that a request raised while it runs stays set for the next
    // check.
    reconfigAdaptersFlag = 0;
    reconfig();
    dprintfx(D_ACCOUNT, "%s: dynamic reconfig for adapter changes for %s has completed.\n", fn, params.hostName.c_str());
}

int Startd::getNumberOfNetworks() {
    // Only a positive count is kept. While no aggregate adapter has been found the value stays 0
    // and each call counts again, so adapters that appear later are noticed.
    if (numberOfNetworks > 0) {
        dprintfx(D_SNAPWELL, "PEXA: number_of_networks is found to be %d\n", numberOfNetworks);
        return numberOfNetworks;
    }
    int n = 0;
    for (BvAdapter* a : network.allAdapters()) {
        dprintfx(D_SNAPWELL, "PEXA: Startd::getNumberOfNetworks: adapter type=%d, name=%s\n", a->kind(),
                 a->adapterName().c_str());
        if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER)) {
            ++n;
            dprintfx(D_SNAPWELL, "PEXA: Startd::getNumberOfNetworks: BV_AggregateAdapterType==true for adapter %s\n",
                     a->adapterName().c_str());
        }
    }
    numberOfNetworks = n;
    dprintfx(D_SNAPWELL, "PEXA: Startd::getNumberOfNetworks: num_network=%d\n", n);
    return n;
}
