// The transport's parts that need no device: the known-device list, filters and the write-id
// counter. They run wherever the transport builds, Windows included.
#include <gtest/gtest.h>

#include "platform/DriverInterface.h"
#include "vask/usb/DeviceFilter.h"
#include "vask/usb/DeviceList.h"
#include "vask/usb/WriteIdCounter.h"

namespace {

using Vask::USB::CUSBDeviceDriverList;

TEST(DeviceListTest, KeepsPathsInOrderAndComparesThemExactly)
{
    CUSBDeviceDriverList list;
    list.Add("/bus/a");
    list.SetInterfaceClass(0, Driver::kGuidLattice);
    list.Add("/bus/b");
    // Add does not look for duplicates: the same path goes in twice and the count becomes 3.
    list.Add("/bus/a");
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_TRUE(list.At(0).interfaceClass == Driver::kGuidLattice);
    EXPECT_TRUE(list.Contains("/bus/b"));
    EXPECT_FALSE(list.Contains("/bus/B"));
    EXPECT_FALSE(list.Contains("/bus/b/"));
    EXPECT_EQ(list.IndexOf("/bus/b"), 1u);
    // Since a missing path also answers 0, an index means something only once Contains has said
    // yes.
    EXPECT_EQ(list.IndexOf("/bus/none"), 0u); // the same as for the first entry
    // Remove takes out the first match only: a, b, a becomes b, a. An unknown path, as below,
    // changes nothing.
    list.Remove("/bus/a");
    EXPECT_EQ(list.At(0).path, "/bus/b");
    EXPECT_EQ(list.At(1).path, "/bus/a");
    list.Remove("/bus/none");
    EXPECT_EQ(list.Count(), 2u);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
}

TEST(DeviceFilterTest, MatchesProductsAndProcessors)
{
    struct Case
    {
        const char* what;
        CDeviceFilter filter;
        int32_t product;
        int32_t processor;
        bool match;
    };
    // Product and processor must both fit. kAnyProduct and kAnyProcessor also accept -1, the value
    // of a field that is not known.
    const Case cases[] = {
        {"anything matches any", {{kAnyProduct}, kAnyProcessor}, 12, 5, true},
        {"anything matches any, even no product", {{kAnyProduct}, kAnyProcessor}, -1, -1, true},
        {"the dialog's filter takes product 37 on processor 0", {{37}, 0}, 37, 0, true},
        {"another product", {{37}, 0}, 38, 0, false},
        {"another processor", {{37}, 0}, 37, 1, false},
        {"one of several products", {{12, 37}, 0}, 37, 0, true},
        {"any product on one processor", {{kAnyProduct}, 1}, 99, 0, false},
    };
    for (const auto& c : cases) {
        CDeviceInfo info;
        info.productId = c.product;
        info.processor = c.processor;
        EXPECT_EQ(Matches(info, c.filter), c.match) << c.what;
    }
}

TEST(WriteIdCounterTest, StaysAtZeroOnceTheLastIdIsReached)
{
    // The counter starts at 0x7FFFFFFD, just below kLast, so that id is still given out and m_next
    // becomes kLast. From then on the comparison fails, and Next returns 0 without counting
    // further, so it never overflows.
    Vask::USB::CWriteIdCounter ids(Vask::USB::CWriteIdCounter::kLast - 1);
    EXPECT_EQ(ids.Next(), 0x7FFFFFFD);
    EXPECT_EQ(ids.Next(), 0);
    EXPECT_EQ(ids.Next(), 0);
    Vask::USB::CWriteIdCounter fresh;
    // 0 is also the first regular id, so an id of 0 alone does not tell a first write from one
    // made after the ids ran out.
    EXPECT_EQ(fresh.Next(), 0);
    EXPECT_EQ(fresh.Next(), 1);
}

} // namespace
