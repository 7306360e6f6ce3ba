#pragma once
// HierarchicalAcctCmd (160): the accounting of a step on the machines of its tree, from the top
// machine of the tree. It runs without the global thread control and relies on the step's lock.
#include "schedd/SqTransactions.h"

SQ_INBOUND(HierarchicalAcctUpdateInboundTransaction, InboundTransAction);
