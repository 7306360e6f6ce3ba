#pragma once
// The notice that names a new manager (67 central manager, 193 resource manager, 189 region
// manager): one handler for every program that takes it. Who may send it is the table's
// rule (noticeRule); the handler reads the name and hands it to the daemon
// (BvNetProcess::managerNamed).
#include "daemon/SenderRule.h"
#include "daemon/TransAction.h"

// The role a notice number names; Central for a number that is no notice.
ManagerRole managerRoleOf(int number);
// "CM_NOTIFY", "RESD_NOTIFY", "REGION_MGR_NOTIFY": the word of a role in log lines.
const char* managerNoticeWord(ManagerRole role);
// "central manager", "resource manager", "region manager".
const char* managerRoleText(ManagerRole role);

class ManagerNoticeIn : public InboundTransAction {
public:
    ManagerNoticeIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// A local daemon's report to the master of its machine that it could not reach a manager:
// CMtimeout (66) or RegMgrTimeout (197), with the manager's name. Sent again after every
// failure.
class ManagerTimeoutOut : public OutboundTransAction {
public:
    ManagerTimeoutOut(Trans number, int sender, const string& manager);
    void do_command() override;
    string manager;
};
