// Device-interface enumeration over a real bus folder.
#include "platform/Windows.h"
#include "platform/linux/tests/DriverTestSupport.h"
#include "tests/support/TempBus.h"
#include "tests/support/UnsafeBusFolder.h"
#include "tools/virtual_device/VirtualDevice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using DriverTests::Paths;

// Enumerates one class on the bus `folder`; the error (0 when it succeeded) and what the
// driver said on stderr meanwhile.
struct CRefusal
{
    DWORD error = 0;
    std::string said;
};
// The folder is passed through the environment for this one call, and the variable is left unset
// afterwards, not put back to an earlier value.
CRefusal EnumerateOn(const std::string& folder)
{
    ::setenv("QUELTA_USB_BUS", folder.c_str(), 1);
    testing::internal::CaptureStderr();
    HDEVINFO set = SetupDiGetClassDevsA(&Driver::kGuidGenericControl, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    CRefusal out;
    // The error is taken before the capture ends and the variable is cleared, since those calls
    // could overwrite it.
    out.error = set == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    out.said = testing::internal::GetCapturedStderr();
    ::unsetenv("QUELTA_USB_BUS");
    if (set != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(set);
    return out;
}

class EnumerationOnUnsafeBus : public testing::TestWithParam<CUnsafeCase>
{ };

} // namespace

TEST_P(EnumerationOnUnsafeBus, IsRefusedWithItsWordsAndTouchesNoNode)
{
    CUnsafeBusFolder folder(GetParam());
    // A folder that cannot be made here skips its case and gives the reason, rather than counting
    // as a driver failure.
    if (!folder.Made()) {
        GTEST_SKIP() << folder.Why();
    }
    // The planted node carries a proper class and instance name. It gives a careless enumeration
    // something to connect to, which the last check would then notice.
    if (folder.HoldsNodes()) {
        ASSERT_TRUE(folder.Plant(kControlClass + "#K3-PLANTED"));
    }
    const CRefusal refusal = EnumerateOn(folder.Path());
    EXPECT_EQ(refusal.error, DWORD(ERROR_ACCESS_DENIED));
    // The message must hold the words for this very fault, followed by the fixed ending, so a
    // refusal for another reason does not pass.
    EXPECT_NE(refusal.said.find(folder.Words() + "; no device there is used"), std::string::npos)
        << refusal.said;
    EXPECT_FALSE(folder.AnyoneConnected());
}

INSTANTIATE_TEST_SUITE_P(Enumeration, EnumerationOnUnsafeBus, testing::ValuesIn(kUnsafeBusFolders),
                         UnsafeCaseName);

TEST(Enumeration, FolderFaultIsToldOnceUntilTheFolderIsTaken)
{
    CUnsafeBusFolder folder(UnsafeCase(EUnsafe::GroupWritable));
    ASSERT_TRUE(folder.Made()) << folder.Why();
    // The first refusal has to be spoken. The second, for the same unchanged folder, returns the
    // same error but prints nothing.
    EXPECT_FALSE(EnumerateOn(folder.Path()).said.empty());
    const CRefusal again = EnumerateOn(folder.Path()); // the next refresh
    EXPECT_EQ(again.error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(again.said, "");

    // Mode 0700 takes the group's write right away, and the folder is accepted without a word.
    // That success is what makes the driver speak again when 0770 brings the fault back.
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0700), 0);
    const CRefusal taken = EnumerateOn(folder.Path());
    EXPECT_EQ(taken.error, 0u);
    EXPECT_EQ(taken.said, "");
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0770), 0);
    EXPECT_FALSE(EnumerateOn(folder.Path()).said.empty());
}

TEST(Enumeration, EmptyBusHasNoInterfacesAndIsCreatedWhenMissing)
{
    CTempBus bus;
    const std::string folder = bus.Folder() + "/made-here";
    ::setenv("QUELTA_USB_BUS", folder.c_str(), 1);
    // This call must come before the stat below, because the enumeration is what creates the
    // folder.
    EXPECT_TRUE(Paths(Driver::kGuidGenericControl).empty());
    struct stat st
    { };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps only the permission bits. They must give the owner full access and nobody
    // else any.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Enumeration, ListsThePresentNodesOfEachClassInNameOrder)
{
    CTempBus bus;
    std::vector<std::unique_ptr<VUsb::CVirtualDevice>> devices;
    // The ASSERT leaves only the lambda, so a failed plug is recorded but the test runs on. The
    // vector keeps the devices alive, in the order they were plugged.
    auto plug = [&](const std::string& cls, const char* instance) {
        devices.push_back(std::make_unique<VUsb::CVirtualDevice>(cls, instance, VUsb::Hello{}, bus.Folder()));
        ASSERT_TRUE(devices.back()->Plug());
    };
    // The higher number is plugged first, so a list in plug order would differ from the name order
    // expected below.
    plug(kControlClass, "K3-000002");
    EXPECT_EQ(Paths(Driver::kGuidGenericControl),
              (std::vector<std::string>{bus.Folder() + "/" + kControlClass + "#K3-000002"}));
    plug(kControlClass, "K3-000001");
    plug(kTraceClass, "T-1");
    // Not devices: a plain file with a node's name, a lower-case class, a bad instance name.
    std::ofstream(bus.Folder() + "/" + kControlClass + "#plain-file") << "x";
    std::ofstream(bus.Folder() + "/{5e1f0a27-93c4-4b6d-8e21-7a3c9d5b0f14}#K3-lower") << "x";
    std::ofstream(bus.Folder() + "/" + kControlClass + "#bad name") << "x";

    EXPECT_EQ(Paths(Driver::kGuidGenericControl),
              (std::vector<std::string>{bus.Folder() + "/" + kControlClass + "#K3-000001",
                                        bus.Folder() + "/" + kControlClass + "#K3-000002"}));
    EXPECT_EQ(Paths(Driver::kGuidGenericTrace),
              (std::vector<std::string>{bus.Folder() + "/" + kTraceClass + "#T-1"}));
    // A class without nodes gives an empty list, not an error, even while other classes have
    // devices.
    EXPECT_TRUE(Paths(Driver::kGuidEmber).empty());
    // The first entry is K3-000002, so of the two control nodes only K3-000001 is left.
    devices[0]->Unplug();
    EXPECT_EQ(Paths(Driver::kGuidGenericControl).size(), 1u);
}

TEST(Enumeration, RejectsBadArguments)
{
    CTempBus bus;
    // The flags lack DIGCF_DEVICEINTERFACE, and the call is refused even though the class itself
    // is known.
    EXPECT_EQ(SetupDiGetClassDevsA(&Driver::kGuidGenericControl, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HDEVINFO set = SetupDiGetClassDevsA(&Driver::kGuidGenericControl, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    // The bus is empty, so member 0 does not exist either. The error must still be the one for the
    // wrong size, which means that the size is checked before the member is looked up.
    data.cbSize = 3;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &Driver::kGuidGenericControl, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The set is already gone, so destroying it again must fail with an invalid handle.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
