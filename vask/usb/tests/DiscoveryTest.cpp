// Enumeration and the capability query, against devices on a temporary bus.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "tests/support/UnsafeBusFolder.h"
#include "vask/usb/CapabilityQuery.h"
#include "vask/usb/DeviceList.h"
#include "vask/usb/Discovery.h"
#include "vask/usb/USBResult.h"
#include "vask/usb/tests/UsbTestSupport.h"

namespace {

using namespace UsbTest;
using Vask::USB::CUSBDeviceDriverList;

TEST(BuildDeviceListTest, ListsPresentInterfacesClassByClass)
{
    CTempBus bus;
    CRecordingOwner owner;
    CUSBDeviceDriverList list;
    Vask::USB::BuildDeviceList(list, owner);
    EXPECT_EQ(list.Count(), 0u);

    // Plugged in an order that differs from the expected one: the list must come out by class,
    // control before trace before ember, and by name within a class, K3-1 before K3-2.
    auto ember = PlugDevice("E-1", {}, kEmberClass);
    auto second = PlugDevice("K3-2");
    auto first = PlugDevice("K3-1");
    auto trace = PlugDevice("T-1", {}, kTraceClass);
    // A plain file in the bus folder must not become an entry; the count below stays at 4.
    std::ofstream(bus.Folder() + "/notes.txt") << "not a device";
    Vask::USB::BuildDeviceList(list, owner);
    ASSERT_EQ(list.Count(), 4u);
    EXPECT_EQ(list.At(0).path, first->Path());
    EXPECT_EQ(list.At(1).path, second->Path());
    EXPECT_EQ(list.At(2).path, trace->Path());
    EXPECT_TRUE(list.At(2).interfaceClass == Driver::kGuidGenericTrace);
    EXPECT_EQ(list.At(3).path, ember->Path());
    EXPECT_TRUE(list.At(3).interfaceClass == Driver::kGuidEmber);
    EXPECT_TRUE(owner.log.Lines().empty());

    ember->Unplug();
    // The same list is passed again and ends with 3 entries, not 7: each build replaces the
    // earlier contents.
    Vask::USB::BuildDeviceList(list, owner);
    EXPECT_EQ(list.Count(), 3u);
}

// What the dialog's status line then says is the result's text; the driver's stderr says why.
TEST(BuildDeviceListTest, RefusedBusFolderListsNothingAndReportsEachClass)
{
    CUnsafeBusFolder folder(UnsafeCase(EUnsafe::GroupWritable));
    ASSERT_TRUE(folder.Made()) << folder.Why();
    // With an entry of the control class in the folder, an empty list shows that the folder was
    // refused, not that there was nothing to find.
    ASSERT_TRUE(folder.Plant(kControlClass + "#K3-PLANTED"));
    ::setenv("QUELTA_USB_BUS", folder.Path().c_str(), 1);
    CRecordingOwner owner;
    CUSBDeviceDriverList list;
    // Keeps the driver's explanation out of the test's output; its wording is not checked.
    testing::internal::CaptureStderr();
    Vask::USB::BuildDeviceList(list, owner);
    testing::internal::GetCapturedStderr();
    ::unsetenv("QUELTA_USB_BUS");

    EXPECT_EQ(list.Count(), 0u);
    // 16 is ResultBuildDeviceListFailed and 5 is ERROR_ACCESS_DENIED. A failing class does not end
    // the enumeration, so the same error comes once for each of the four classes.
    EXPECT_EQ(owner.log.Lines(), std::vector<std::string>(4, "general-error 16/5"));
    // The expected text ends at the full stop because ResultText trims the line break from the
    // system's message.
    EXPECT_EQ(ResultText({ResultBuildDeviceListFailed, ERROR_ACCESS_DENIED}),
              "BuildDeviceList failed: Access is denied.");
    EXPECT_FALSE(folder.AnyoneConnected());
}

class CapabilityQueryTest : public testing::Test
{
protected:
    // Queries the device as the manager would for slot 4.
    Vask::USB::ECapabilityQuery Query(const std::string& path, const GUID& cls = Driver::kGuidGenericControl)
    {
        // Every query starts from a fresh record, so a second query in one test cannot pass on
        // values left by the first. inUse is set beforehand to show whether the query touches it.
        info = CDeviceInfo(4);
        info.inUse = true;
        return Vask::USB::QueryDeviceCapabilities(path, cls, info, owner);
    }

    CTempBus bus;
    CRecordingOwner owner;
    CDeviceInfo info;
};

TEST_F(CapabilityQueryTest, IdentifiedDeviceFillsEveryField)
{
    CDeviceSpec spec;
    auto device = PlugDevice("K3-1", spec);
    ASSERT_EQ(Query(device->Path()), Vask::USB::QueryFilled);
    EXPECT_FALSE(info.notIdentified);
    EXPECT_EQ(info.vendorId, spec.vendorId);
    EXPECT_EQ(info.productId, 37);
    EXPECT_EQ(info.processor, 0);
    EXPECT_EQ(info.interfaceNumber, 2);
    EXPECT_EQ(info.interfaceText, "Main interface");
    EXPECT_EQ(info.manufacturer, "Maker");
    EXPECT_EQ(info.productName, "Kelo Orbit 3");
    EXPECT_EQ(info.kindText, "Main kind");
    EXPECT_EQ(info.extraText, "SN-1");
    EXPECT_EQ(info.vendorValue0, 10);
    EXPECT_EQ(info.vendorValue1, 11);
    EXPECT_EQ(info.imageKind, 0);
    EXPECT_EQ(info.buildKind, 1);
    EXPECT_EQ(info.osVersion, 134);
    EXPECT_EQ(info.osBuild, 5);
    EXPECT_EQ(info.vendorValue8, 4096u);
    EXPECT_TRUE(info.usesInterruptEvents);
    EXPECT_EQ(info.slotIndex, 4);
    EXPECT_TRUE(info.inUse); // left alone
    EXPECT_TRUE(owner.log.Lines().empty());
}

TEST_F(CapabilityQueryTest, DeviceOfAnotherDriverKeepsTheClassDefaults)
{
    // The identification text alone decides here: the query still succeeds, but sets notIdentified
    // and fills the record with defaults, although the device would answer the other requests.
    CDeviceSpec spec;
    spec.identification = "OTHERUSB";
    auto device = PlugDevice("K3-1", spec);
    ASSERT_EQ(Query(device->Path()), Vask::USB::QueryFilled);
    EXPECT_TRUE(info.notIdentified);
    EXPECT_EQ(info.productId, 3);
    EXPECT_EQ(info.vendorId, Vask::USB::kMakerVendorId);
    EXPECT_EQ(info.manufacturer, "Quelta Works");
    EXPECT_EQ(info.productName, "Quelta Generic USB Driver");
    EXPECT_EQ(info.kindText, "Control");
    EXPECT_EQ(info.extraText, "(unknown)");
    EXPECT_EQ(info.interfaceText, "(unknown)");
    // 0xFFFF stands for a number that was not learned, while the processor uses -1 and
    // vendorValue8 uses 0.
    EXPECT_EQ(info.interfaceNumber, 0xFFFF);
    EXPECT_EQ(info.processor, -1);
    EXPECT_EQ(info.osVersion, 0xFFFF);
    EXPECT_EQ(info.imageKind, 0xFFFF);
    EXPECT_EQ(info.vendorValue8, 0u);
    EXPECT_FALSE(info.usesInterruptEvents); // product type 3
}

TEST_F(CapabilityQueryTest, FailingStepsKeepTheirDefaults)
{
    CDeviceSpec spec;
    auto device = PlugDevice("K3-1", spec);
    // Descriptor, product string and the OS build fail; everything else answers.
    device->OnControl([spec](const VUsb::SetupPacket& s) {
        // In a standard request (0x80) the high byte of value is the descriptor type and the low
        // byte its index: 0x0100 is the device descriptor, 0x0300 + n is string n. 0xC0 marks a
        // vendor request, where number 5 reads the OS build.
        const bool fail =
            (s.requestType == 0x80 && (s.value == 0x0100 || s.value == 0x0300 + kProductIndex)) ||
            (s.requestType == 0xC0 && s.request == 5);
        // A stall refuses a single request at once, so the query can go on to the next step; a
        // held request would run into the timeout and end it.
        return fail ? VUsb::ControlReply::Stall() : AnswerQuery(spec, s);
    });
    ASSERT_EQ(Query(device->Path()), Vask::USB::QueryFilled);
    EXPECT_FALSE(info.notIdentified);
    EXPECT_EQ(info.productId, 3);
    EXPECT_EQ(info.vendorId, Vask::USB::kMakerVendorId);
    EXPECT_EQ(info.productName, "Quelta Generic USB Driver");
    // The manufacturer is read even though the device descriptor failed, so its string index
    // cannot depend on that descriptor.
    EXPECT_EQ(info.manufacturer, "Maker");
    EXPECT_EQ(info.osVersion, 134);
    EXPECT_EQ(info.osBuild, 0xFFFF);
    // Follows from the default product 3; with the device's own product 37 this would be true.
    EXPECT_FALSE(info.usesInterruptEvents);
}

TEST_F(CapabilityQueryTest, VendorValuesNeedExactlyTheirBytes)
{
    CDeviceSpec spec;
    auto device = PlugDevice("K3-1", spec);
    device->OnControl([spec](const VUsb::SetupPacket& s) {
        // Values arrive low byte first: 134 is 0x86 0x00, and 4096 is 0x00 0x10 0x00 0x00. A short
        // answer is dropped whole, not padded with zeros, which would have given the right number
        // here by chance.
        if (s.requestType == 0xC0 && s.request == 4)
            return VUsb::ControlReply::Data({0x86}); // one byte of two
        if (s.requestType == 0xC0 && s.request == 8)
            return VUsb::ControlReply::Data({0x00, 0x10}); // two bytes of four
        return AnswerQuery(spec, s);
    });
    ASSERT_EQ(Query(device->Path()), Vask::USB::QueryFilled);
    EXPECT_EQ(info.osVersion, 0xFFFF);
    EXPECT_EQ(info.vendorValue8, 0u);
    // Request 5 was answered in full: a short answer costs only its own value.
    EXPECT_EQ(info.osBuild, 5);
}

TEST_F(CapabilityQueryTest, StringsAreReadLengthFirst)
{
    CDeviceSpec spec;
    auto device = PlugDevice("K3-1", spec);
    // Guards lengths, which the device's request handler fills and the test body reads.
    std::mutex lock;
    std::vector<uint16_t> lengths;
    device->OnControl([&, spec](const VUsb::SetupPacket& s) {
        if (s.requestType == 0x80 && s.value == 0x0300 + kManufacturerIndex) {
            std::lock_guard guard(lock);
            lengths.push_back(s.length);
            // For a string descriptor the index field holds the language id; 0x0409 is US English.
            EXPECT_EQ(s.index, 0x0409);
        }
        return AnswerQuery(spec, s);
    });
    ASSERT_EQ(Query(device->Path()), Vask::USB::QueryFilled);
    std::lock_guard guard(lock);
    // "Maker": 2 header bytes and 5 UTF-16 characters.
    EXPECT_EQ(lengths, (std::vector<uint16_t>{2, 12}));
    EXPECT_EQ(info.manufacturer, "Maker");
}

TEST_F(CapabilityQueryTest, InterruptEventsFollowClassAndProduct)
{
    struct Case
    {
        const char* what;
        const std::string& classText;
        GUID cls;
        uint16_t product;
        bool interrupts;
    };
    // The second row differs from the first only in the product, the last only in the class:
    // either one is enough to turn interrupt events off.
    const Case cases[] = {
        {"instrument under the first class", kControlClass, Driver::kGuidGenericControl, 37, true},
        {"product 4 under the first class", kControlClass, Driver::kGuidGenericControl, 4, false},
        {"product 5 under the lattice class", kLatticeClass, Driver::kGuidLattice, 5, false},
        {"instrument under the ember class", kEmberClass, Driver::kGuidEmber, 37, false},
    };
    for (const auto& c : cases) {
        CDeviceSpec spec;
        spec.productId = c.product;
        // Local to the loop, so the device of one row is gone before the next row plugs in its own
        // D-1.
        auto device = PlugDevice("D-1", spec, c.classText);
        ASSERT_EQ(Query(device->Path(), c.cls), Vask::USB::QueryFilled) << c.what;
        EXPECT_EQ(info.usesInterruptEvents, c.interrupts) << c.what;
        EXPECT_EQ(info.productId, c.product) << c.what;
    }
}

TEST_F(CapabilityQueryTest, FailuresLeaveTheRecordAlone)
{
    auto device = PlugDevice("K3-1");
    const GUID foreign = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The path is good and the device present; the unknown interface class alone makes the query
    // fail, with code 12 (ResultUndefinedProductType) and no system error.
    EXPECT_EQ(Query(device->Path(), foreign), Vask::USB::QueryFailed);
    EXPECT_EQ(owner.log.Lines(), (std::vector<std::string>{"general-error 12/0"}));
    EXPECT_EQ(info.productId, -1);
    EXPECT_EQ(info.manufacturer, "");

    device->SetHoldBusy(true);
    EXPECT_EQ(Query(device->Path()), Vask::USB::QueryInUse);
    // Read straight after the query, before another system call can replace it. The manager's
    // report for such a device, 2/5, carries this same number.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(info.productId, -1);

    device->Unplug();
    EXPECT_EQ(Query(device->Path()), Vask::USB::QueryFailed);
    EXPECT_EQ(info.productId, -1);
    // Still the one line from the unknown class: a busy or missing device is told only through the
    // return value, and reporting it is left to the caller.
    EXPECT_EQ(owner.log.Lines().size(), 1u);
}

} // namespace
