// Consumable amounts over virtual spaces, integer vector equality, processor sets and the wire
// forms of the topology managers.
#include <gtest/gtest.h>

#include "model/BitArray.h"
#include "model/CpuManager.h"
#include "model/ResourceAmount.h"
#include "wire/BvStream.h"

TEST(ResourceAmount, FitTestsBookingsAndTheTextForm) {
    VirtualSpaces three = VirtualSpaces::identity(3);
    {
        ResourceAmount<int> a(&three, 8);
        EXPECT_TRUE(a.testVirtual(3, 0));
        // Without a range the booking applies to each space, so 8 - 3 leaves 5 in all three.
        a.decreaseVirtual(3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a.getVirtual(i), 5);
        // The 7 is a marker that the failing test must overwrite with the first space that is too
        // small. All three hold 5, less than 6, so that is space 0.
        int failAt = 7;
        EXPECT_FALSE(a.testVirtual(6, 0, failAt));
        EXPECT_EQ(failAt, 0);
    }
    {
        ResourceAmount<int> a(&three, 8);
        // The second and third arguments are the first and last space booked, both inclusive.
        a.decreaseVirtual(6, 2, 2);  // 8, 8, 2
        int failAt = 0;
        EXPECT_FALSE(a.testVirtual(3, 0, failAt));
        EXPECT_EQ(failAt, 2);
        // Without an index the result is the smallest amount over the spaces, here 2, which is
        // what a request spanning them all can get. A test that succeeds sets failAt to -1.
        EXPECT_EQ(a.getVirtual(), 2);
        EXPECT_TRUE(a.testVirtual(2, 0, failAt));
        EXPECT_EQ(failAt, -1);
    }
    {
        VirtualSpaces two = VirtualSpaces::identity(2);
        ResourceAmount<int> used(&two, 1, AMOUNT_USED);
        // For an in-use amount the second argument of testVirtual is the limit. Asking for 1 gives
        // 2 and 4, both within 4; asking for 2 gives 3 and 5, so space 1 fails.
        used.increaseVirtual(2, 1, 1);  // 1, 3
        int failAt = 0;
        EXPECT_TRUE(used.testVirtual(1, 4, failAt));
        EXPECT_FALSE(used.testVirtual(2, 4, failAt));
        EXPECT_EQ(failAt, 1);
        // Over a range an in-use amount reports its largest value, the opposite of an available
        // one.
        EXPECT_EQ(used.getVirtual(0, 1), 3);
        // Bookings by requirement go the other way for an in-use amount.
        used.increaseRequirement(1);
        // Despite its name the call adds here: space 1 goes from 3 to 4, since booking raises what
        // is in use.
        used.decreaseVirtualResourcesByRequirements();
        EXPECT_EQ(used.getVirtual(1), 4);
    }
    {
        VirtualSpaces one = VirtualSpaces::identity(1);
        ResourceAmount<int> a(&one, 1);
        int failAt = 0;
        EXPECT_FALSE(a.testVirtual(2, 0, failAt));
        EXPECT_EQ(failAt, one.last);
    }
    {
        ResourceAmount<int> a(&three, 8);
        // A requirement may fall below zero, but booking uses the bounded value, 0 here, so a
        // negative one does not hand out extra amounts and space 1 stays at 8.
        a.decreaseRequirement(2);
        EXPECT_EQ(a.getAmountRequirement(), -2);
        EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
        a.decreaseVirtualResourcesByRequirements();
        EXPECT_EQ(a.getVirtual(1), 8);
    }
    {
        VirtualSpaces five = VirtualSpaces::identity(5);
        // Lowering last to 3 leaves space 4 outside the active range, so setReal does not touch it
        // and it keeps the initial 1.
        five.last = 3;
        ResourceAmount<int> a(&five, 1);
        a.setReal(5);
        for (int i = 0; i <= 3; ++i) EXPECT_EQ(a.getVirtual(i), 5);
        EXPECT_EQ(a.getVirtual(4), 1);
        a.decreaseVirtual(2, 0, 0);
        a.decreaseVirtual(1, 1, 1);
        // Space 0 goes from 3 back to the real amount 5. Resetting space 2 instead lowers it from
        // 5 to 4, the value space 1 holds after its booking, so a reset does not simply restore
        // the real amount.
        a.resetVirtual(0);
        EXPECT_EQ(a.getVirtual(0), 5);
        a.resetVirtual(2);
        EXPECT_EQ(a.getVirtual(2), 4);
    }
    {
        VirtualSpaces two = VirtualSpaces::identity(2);
        ResourceAmount<int> a(&two, 8);
        a.increaseRequirement(2);
        a.decreaseVirtual(2, 1, 1);
        // The requirement of 2 is only recorded, not booked: V0 is still 8, and V1 is 6 because of
        // the direct booking.
        EXPECT_EQ((string)a, string("cVS:0 Real:8 Req:2 V0:8 V1:6"));
    }
}

TEST(SimpleVectorInt, EqualityByLengthAndElements) {
    SimpleVector<int> a, b, c;
    EXPECT_TRUE(a == b);
    // Assigning to an index past the end grows the vector, so a has two elements while b has one
    // and they differ by length first.
    a[0] = 1;
    a[1] = 2;
    b[0] = 1;
    EXPECT_FALSE(a == b);
    b[1] = 2;
    EXPECT_TRUE(a == b);
    c[0] = 1;
    c[1] = 3;
    EXPECT_FALSE(a == c);
}

TEST(BitArray, MembersTextAndEqualityWhateverTheLength) {
    BitArray a;
    for (int i : {0, 1, 2, 3, 6, 40}) a.add(i);
    // The size is the highest member plus one, 40 + 1, not the number of members, which is 6.
    EXPECT_EQ(a.size(), 41);
    EXPECT_EQ(a.toString(), string("0-3,6,40"));
    // A set made with room for 128 bits still equals one of 41, as only the members are compared.
    BitArray b(128);
    for (int i : {0, 1, 2, 3, 6, 40}) b.add(i);
    EXPECT_TRUE(a == b);
    b.remove(40);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(BitArray().toString(), string("none"));
    // Members below zero or at maxBits are ignored, so the count stays at 6.
    a.add(-1);
    a.add(BitArray::maxBits);
    EXPECT_EQ(a.count(), 6);
}

namespace {
template <class T>
int roundTrip(T& from, T& to) {
    // The result is that of the decoder: 1 when the bytes were taken, 0 when they were refused.
    return decodeTopologyBytes(to, topologyBytes(from));
}
}  // namespace

TEST(TopologyWire, ManagersTravelAndBadCountsAreRefused) {
    PCoreManager cores;
    for (int id = 0; id < 2; ++id) {
        BvPCore* c = new BvPCore();
        c->coreId = id;
        // Each core gets four consecutive CPUs, so core 1 holds 1 * 4 + 0 to 1 * 4 + 3, the "4-7"
        // expected below.
        for (int i = 0; i < 4; ++i) c->cpus.add(id * 4 + i);
        cores.cores.push_back(c);
    }
    PCoreManager coresBack;
    ASSERT_EQ(roundTrip(cores, coresBack), 1);
    ASSERT_EQ(coresBack.cores.size(), 2u);
    EXPECT_EQ(coresBack.cores[1]->coreId, 1);
    EXPECT_EQ(coresBack.cores[1]->cpus.toString(), string("4-7"));

    McmManager mcms;
    BvMcm* m = new BvMcm();
    m->mcmId(1);
    // The physical id differs from the id set above, so mixing up the two on the wire would be
    // noticed.
    m->setPhysicalId(2);
    m->cpus.add(5);
    mcms.mcms.push_back(m);
    McmManager mcmsBack;
    ASSERT_EQ(roundTrip(mcms, mcmsBack), 1);
    ASSERT_EQ(mcmsBack.mcms.size(), 1u);
    EXPECT_EQ(mcmsBack.mcms[0]->getPhysicalId(), 2);
    EXPECT_EQ(mcmsBack.mcms[0]->cpus.toString(), string("5"));
    EXPECT_EQ(m->sub_type(), 125);
    EXPECT_EQ(mcms.sub_type(), 123);
    EXPECT_EQ(cores.sub_type(), 153);
    EXPECT_EQ(cores.cores[0]->sub_type(), 154);

    CpuManager cpus;
    BitArray set;
    set.add(3);
    cpus.availCpusBArray(set);
    CpuManager cpusBack;
    ASSERT_EQ(roundTrip(cpus, cpusBack), 1);
    EXPECT_EQ(cpusBack.availCpusBArray().toString(), string("3"));
    // This is the same number that McmManager reports, so the tag alone cannot tell the two apart;
    // the caller chooses the object to decode into.
    EXPECT_EQ(cpus.sub_type(), 123);

    // A count beyond the bound, and a CPU set whose words do not match its length.
    auto forged = [](std::initializer_list<int> ints) {
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        for (int v : ints) {
            int x = v;
            out.route(x);
        }
        out.endofrecord(TRUE);
        std::vector<char> b = out.memoryBytes();
        return string(b.data(), (int)b.size());
    };
    PCoreManager bad;
    EXPECT_EQ(decodeTopologyBytes(bad, forged({PCoreManager::maxElements + 1})), 0);
    // A length of 64 bits takes two words of 32 bits, but the record announces one. The next case
    // has a length one past the bound.
    EXPECT_EQ(decodeTopologyBytes(cpusBack, forged({64, 1, 0})), 0);
    EXPECT_EQ(decodeTopologyBytes(cpusBack, forged({BitArray::maxBits + 1, 2049})), 0);
}
