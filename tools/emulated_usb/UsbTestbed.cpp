#include "tools/emulated_usb/UsbTestbed.h"

#include <umockdev.h>

namespace VUsb {

namespace {

// Released when the process ends (its folder goes with it), after every device and host in
// it: a test bed lives as long as anything in the process may read it.
struct CTestbed
{
    UMockdevTestbed* const testbed = umockdev_testbed_new();
    ~CTestbed() { g_object_unref(testbed); }
};

} // namespace

UMockdevTestbed* UsbTestbed()
{
    static CTestbed holder;
    return holder.testbed;
}

std::string UsbTestbedRoot()
{
    gchar* root = umockdev_testbed_get_root_dir(UsbTestbed());
    std::string out = root ? root : "";
    g_free(root);
    return out;
}

} // namespace VUsb
