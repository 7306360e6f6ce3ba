#pragma once
// The central manager's job control at the scheduler daemon: JobPreempt (95), JobResume (96),
// JobFlags (4), JobPrio (5) and JobNotRun (65). Only the central manager may send them (the
// command table's sender column); each handler calls the command of the same name of the
// daemon's central-manager commands (links/CmCommands).
#include "schedd/SqTransactions.h"

SQ_INBOUND(JobPreemptInboundTransaction, InboundTransAction);
SQ_INBOUND(JobResumeInboundTransaction, InboundTransAction);
SQ_INBOUND(JobFlagsInboundTransaction, InboundTransAction);
SQ_INBOUND(JobPrioInboundTransaction, InboundTransAction);
SQ_INBOUND(JobNotrunInboundTransaction, InboundTransAction);
