#pragma once
// A machine of the resource manager's machine answer (32) as the commands read it: the
// model's machine with the scheduler daemon's figures, which the answer writes inside the
// machine element after the machine's own fields (wire/QueryRecords.h). A program that
// reads machine answers registers it as the class of machine elements.
#include "model/Machine.h"
#include "wire/QueryRecords.h"

class QueryMachine : public BvMachine {
public:
    brev::wire::ScheddFigures figures;
    // The machine's fields and then the figures, as the answer carries them.
    int encode(BvStream& s) override { return BvMachine::encode(s) && figures.encode(s); }
    int insert(BV_Specification id, Element* e) override {
        if (brev::wire::ScheddFigures::isFigure(id)) {
            figures.take(id, e);
            return 1;
        }
        return BvMachine::insert(id, e);
    }
    static Context* allocate() { return new QueryMachine(); }
};
