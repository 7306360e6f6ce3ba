// The machine record: change-marking setters (one table of cases), the heartbeat state, the
// step list, the protocol version, the registry and the reference traces.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "wire/AttributedList.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "wire/BvStream.h"

namespace {

struct SetterCase {
    const char* name;
    int id;
    std::function<void(BvMachine&)> setOld;  // sets the value already kept
    std::function<void(BvMachine&)> setNew;  // sets a different value
    std::function<bool(BvMachine&)> isNew;   // the new value is kept
};

const SetterCase kSetters[] = {
    {"architecture", 25006, [](BvMachine& m) { m.set_architecture(string("x86")); },
     [](BvMachine& m) { m.set_architecture(string("x86_64")); },
     [](BvMachine& m) { return m.get_architecture() == "x86_64"; }},
    {"custom_metric", 25012, [](BvMachine& m) { m.set_custom_metric(1); },
     [](BvMachine& m) { m.set_custom_metric(7); }, [](BvMachine& m) { return m.get_custom_metric() == 7; }},
    {"disk", 25014, [](BvMachine& m) { m.set_disk(100); }, [](BvMachine& m) { m.set_disk(1LL << 40); },
     [](BvMachine& m) { return m.get_disk() == (1LL << 40); }},
    {"keyboard_idle", 25029, [](BvMachine& m) { m.set_keyboard_idle(5); },
     [](BvMachine& m) { m.set_keyboard_idle(600); }, [](BvMachine& m) { return m.get_keyboard_idle() == 600; }},
    {"load_average", 25031, [](BvMachine& m) { m.set_load_average(0.5); },
     [](BvMachine& m) { m.set_load_average(0.25); }, [](BvMachine& m) { return m.get_load_average() == 0.25; }},
    {"tmp", 25037, [](BvMachine& m) { m.set_tmp(10); }, [](BvMachine& m) { m.set_tmp(20); },
     [](BvMachine& m) { return m.get_tmp() == 20; }},
    {"master_node_exclusive", 25041, [](BvMachine& m) { m.set_master_node_exclusive(0); },
     [](BvMachine& m) { m.set_master_node_exclusive(1); },
     [](BvMachine& m) { return m.get_master_node_exclusive() == 1; }},
    {"opsys", 25054, [](BvMachine& m) { m.set_opsys(string("Linux")); },
     [](BvMachine& m) { m.set_opsys(string("Linux2")); }, [](BvMachine& m) { return m.get_opsys() == "Linux2"; }},
    {"startd_configtime", 25083, [](BvMachine& m) { m.set_startd_configtime(1); },
     [](BvMachine& m) { m.set_startd_configtime(2); }, [](BvMachine& m) { return m.get_startd_configtime() == 2; }},
    {"startd_running", 25086, [](BvMachine& m) { m.set_startd_running(1); },
     [](BvMachine& m) { m.set_startd_running(3); }, [](BvMachine& m) { return m.get_startd_running() == 3; }},
    {"startd_enteredstate", 25090, [](BvMachine& m) { m.set_startd_enteredstate(10); },
     [](BvMachine& m) { m.set_startd_enteredstate(11); },
     [](BvMachine& m) { return m.get_startd_enteredstate() == 11; }},
    {"startd_state", 25091, [](BvMachine& m) { m.set_startd_state(string("Idle")); },
     [](BvMachine& m) { m.set_startd_state(string("Busy")); },
     [](BvMachine& m) { return m.get_startd_state() == "Busy"; }},
    {"pages_paged_in", 25116, [](BvMachine& m) { m.set_pages_paged_in(1); },
     [](BvMachine& m) { m.set_pages_paged_in(2); }, [](BvMachine& m) { return m.get_pages_paged_in() == 2; }},
    {"pages_paged_out", 25117, [](BvMachine& m) { m.set_pages_paged_out(1); },
     [](BvMachine& m) { m.set_pages_paged_out(2); }, [](BvMachine& m) { return m.get_pages_paged_out() == 2; }},
    {"pages_freed", 25118, [](BvMachine& m) { m.set_pages_freed(1); },
     [](BvMachine& m) { m.set_pages_freed(2); }, [](BvMachine& m) { return m.get_pages_freed() == 2; }},
    {"pages_scanned", 25119, [](BvMachine& m) { m.set_pages_scanned(1); },
     [](BvMachine& m) { m.set_pages_scanned(2); }, [](BvMachine& m) { return m.get_pages_scanned() == 2; }},
    {"free_real_memory", 25120, [](BvMachine& m) { m.set_free_real_memory(512); },
     [](BvMachine& m) { m.set_free_real_memory(1024); },
     [](BvMachine& m) { return m.get_free_real_memory() == 1024; }},
    {"hierarchical_level_delay", 25132, [](BvMachine& m) { m.set_hierarchical_level_delay(1.5); },
     [](BvMachine& m) { m.set_hierarchical_level_delay(2.5); },
     [](BvMachine& m) { return m.get_hierarchical_level_delay() == 2.5; }},
    {"large_page_free", 25136, [](BvMachine& m) { m.set_large_page_free(1); },
     [](BvMachine& m) { m.set_large_page_free(2); }, [](BvMachine& m) { return m.get_large_page_free() == 2; }},
    {"startd_microsec_time", 25149, [](BvMachine& m) { m.set_startd_microsec_time(1); },
     [](BvMachine& m) { m.set_startd_microsec_time(2); },
     [](BvMachine& m) { return m.get_startd_microsec_time() == 2; }},
};

TEST(MachineSetters, EqualValueMarksNothingDifferentValueMarksItsAttribute) {
    for (const SetterCase& c : kSetters) {
        SCOPED_TRACE(c.name);
        BvMachine m(string("node1"));
        c.setOld(m);
        m.clearChangebits();
        c.setOld(m);
        EXPECT_TRUE(m.changedIds().empty()) << "an equal value marked an attribute";
        c.setNew(m);
        EXPECT_TRUE(c.isNew(m));
        EXPECT_EQ(m.changedIds(), std::vector<int>{c.id});
    }
}

// A range that starts at or above an id, or a set too small for it, keeps the value but
// marks nothing.
struct SmallRange : BvMachine {
    SmallRange(int first, int bits) {
        _firstSpec = first;
        _changeBits.resize(bits);
    }
};

TEST(MachineSetters, IdsOutsideTheRangeChangeTheValueButMarkNothing) {
    SmallRange atFirst(25006, 199);  // id == first: bit -1
    atFirst.set_architecture(string("ppc"));
    EXPECT_EQ(atFirst.get_architecture(), "ppc");
    EXPECT_TRUE(atFirst.changedIds().empty());

    SmallRange tooSmall(25000, 10);  // 25031 needs bit 30
    tooSmall.set_load_average(3.0);
    EXPECT_EQ(tooSmall.get_load_average(), 3.0);
    EXPECT_TRUE(tooSmall.changedIds().empty());
    tooSmall.set_architecture(string("arm"));  // bit 5 fits
    EXPECT_EQ(tooSmall.changedIds(), std::vector<int>{25006});
}

TEST(MachineSetters, HierarchicalLevelDelayKeepsZeroForValuesNotAboveZero) {
    for (double bad : {-1.5, 0.0, (double)NAN}) {
        BvMachine m(string("node1"));
        m.set_hierarchical_level_delay(bad);
        EXPECT_EQ(m.get_hierarchical_level_delay(), 0.0);
        EXPECT_TRUE(m.changedIds().empty());
    }
    BvMachine m(string("node1"));
    m.set_hierarchical_level_delay(2.0);
    m.clearChangebits();
    m.set_hierarchical_level_delay(-1.5);
    EXPECT_EQ(m.get_hierarchical_level_delay(), 0.0);
    EXPECT_EQ(m.changedIds(), std::vector<int>{25132});
}

// Captures the log.
struct LogCapture {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f;
    Printer* p;
    LogCapture() {
        f = open_memstream(&buf, &len);
        p = new Printer(new PrinterToFile(f, "test log", 0, 1));
        dprintf_set_printer(p);
    }
    std::string text() {
        fflush(f);
        return std::string(buf, len);
    }
    ~LogCapture() {
        dprintf_set_printer(nullptr);
        dprintf_set_mask(0x1);
        delete p;
        fclose(f);
        free(buf);
    }
};

TEST(MachineHeartbeat, GetterLogsOnlyWithBothFlags) {
    struct Case {
        uint64_t mask;
        bool logs;
    } cases[] = {{0x20000, false}, {0x2000000, false}, {0x2020000, true}};
    for (const Case& c : cases) {
        LogCapture log;
        dprintf_set_mask(c.mask);
        BvMachine m(string("node7"));
        m.setMachineHeartbeatStatusValue(HB_STATUS_DOWN);
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_STATUS_DOWN);
        bool logged = log.text().find("HB: ") != std::string::npos;
        EXPECT_EQ(logged, c.logs) << std::hex << c.mask;
    }
}

TEST(MachineRecord, StepListSetAppendAndProtocolVersion) {
    BvMachine m(string("node1"));
    ArrayElement names(BV_STRING);
    names.items.push_back(Element::allocate_string("a.1.0"));
    names.items.push_back(Element::allocate_string("a.1.1"));
    m.append_step(string("old.1.0"));
    m.set_step_list(&names);
    EXPECT_EQ(m.step_list().count(), 2);
    m.append_step_list(&names);
    m.append_step(string("b.2.0"));
    EXPECT_EQ(m.step_list().count(), 5);
    EXPECT_EQ(m.step_list()[4], "b.2.0");
    m.set_step_list(nullptr);
    EXPECT_EQ(m.step_list().count(), 0);

    EXPECT_EQ(m.getLastKnownVersion(), 0);  // never heard from
    m.setLastKnownVersion(203);
    EXPECT_EQ(m.getLastKnownVersion(), 203);
}

TEST(MachineRegistry, NamesMatchInShortAndFullFormAndAddressesAreFound) {
    Machine::clear_registry();
    auto* full = new BvMachine(string("node9.example.org"));
    ASSERT_EQ(Machine::adopt(full), full);
    EXPECT_EQ(Machine::find_machine("NODE9"), full);
    EXPECT_EQ(Machine::get_machine("node9"), full);
    EXPECT_EQ(full->nameCompare("node9.example.org"), 0);
    EXPECT_NE(full->nameCompare("node90"), 0);
    // A second record of the same name is not registered; the known one answers.
    auto* dup = new BvMachine(string("node9"));
    EXPECT_EQ(Machine::adopt(dup), full);
    delete dup;
    // Unknown names that do not resolve give no record.
    EXPECT_EQ(Machine::get_machine("no-such-host.invalid"), nullptr);
    EXPECT_EQ(Machine::get_machine(""), nullptr);
    // A name that resolves is created through the allocation hook.
    static int made = 0;
    Machine::_allocFcn = [] { made++; return static_cast<Machine*>(new BvMachine()); };
    Machine* lo = Machine::get_machine("127.0.0.1");
    Machine::_allocFcn = nullptr;
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(made, 1);
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    EXPECT_EQ(Machine::find_machine(a), lo);
    in_addr aux{};
    inet_pton(AF_INET, "10.9.8.7", &aux);
    EXPECT_EQ(Machine::add_aux_in_addr("node9", &aux), 1);
    EXPECT_EQ(Machine::find_machine(aux), full);
    EXPECT_TRUE(Machine::remove_aux_in_addr(aux));
    EXPECT_FALSE(Machine::remove_aux_in_addr(aux));
    EXPECT_EQ(Machine::add_aux_in_addr("unknown.invalid", &aux), 0);
    // A reference taken by find_machine keeps the record past the registry.
    Machine* held = Machine::find_machine("node9", 1);
    Machine::clear_registry();
    EXPECT_EQ(held->rel_ref("test"), 0);
}

TEST(MachineRegistry, ConfiguredMachinesAreFoundBeforeAnythingIsHeardFromThem) {
    Machine::clear_registry();
    string err;
    BvCluster* c = FileConfigReader::readText("[machine cfgnode1]\nADDRESS = 127.0.0.5\n", "machines", err);
    ASSERT_TRUE(c) << err.c_str();
    BvConfig::install(c);
    Machine* m = Machine::find_machine("cfgnode1", 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name(), "cfgnode1");
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.5", &a);
    EXPECT_TRUE(m->hasAddress(a));  // the configured address, no name resolution
    EXPECT_EQ(m->reInit(), 1);
    EXPECT_EQ(Machine::find_machine("cfgnode2"), nullptr);
    EXPECT_EQ(m->rel_ref("test"), 1);  // the registry still holds it
    Machine::clear_registry();
}

TEST(MachineLists, MachinesWithTheirStatusesDecodeIntoTheProcessRecords) {
    Machine::clear_registry();
    auto* a = static_cast<BvMachine*>(Machine::adopt(new BvMachine(string("nodeA"))));
    auto* b = static_cast<BvMachine*>(Machine::adopt(new BvMachine(string("nodeB"))));
    AttributedList<BvMachine, Status> sent;
    sent.get_ref("test");
    AttributedList<BvMachine, Status>::cursor_t c = nullptr;
    sent.insert_last(*a, new Status(Status::STATE_RUNNING), c);
    sent.insert_last(*b, new Status(Status::STATE_REJECTED), c);
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    ASSERT_EQ(out.route(static_cast<Element&>(sent)), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));

    AttributedList<BvMachine, Status> got;
    got.get_ref("test");
    BvStream in(&buf, XDR_DECODE);
    ASSERT_EQ(in.route(static_cast<Element&>(got)), 1);
    AttributedList<BvMachine, Status>::cursor_t k = nullptr;
    ASSERT_TRUE(got.find(a, k));
    ASSERT_NE(k->elem->attribute, nullptr);
    EXPECT_EQ(k->elem->attribute->state(), Status::STATE_RUNNING);
    k = nullptr;
    ASSERT_TRUE(got.find(b, k));
    EXPECT_EQ(k->elem->attribute->state(), Status::STATE_REJECTED);
    // A key names the machine it denotes, in short or full form.
    StringElement full(string("nodeA.example.org"));
    EXPECT_EQ(a->matches(&full), 1);
    EXPECT_EQ(b->matches(&full), 0);
}

TEST(MachineRecord, ReferenceTracesNameTheMachineAndNullLabels) {
    LogCapture log;
    dprintf_set_mask(0x200000000ULL | 0x10000ULL);
    auto* m = new BvMachine(string("node5"));
    m->get_ref(nullptr);
    m->get_ref("holder");
    m->rel_ref("holder");
    EXPECT_EQ(m->rel_ref(nullptr), 0);
    std::string t = log.text();
    EXPECT_NE(t.find("+REF(MACHINE): node5: count incremented to 1, label NULL."), std::string::npos) << t;
    EXPECT_NE(t.find("-REF(MACHINE): node5: count decremented to 0, label NULL."), std::string::npos) << t;
}

}  // namespace
