#include "tools/emulated_usb/UsbTestbed.h"

#include <mutex>
#include <umockdev.h>

namespace VUsb {

UMockdevTestbed* UsbTestbed()
{
    // Kept to the end: a host's libusb may still read the test bed while the process exits.
    static UMockdevTestbed* const testbed = umockdev_testbed_new();
    return testbed;
}

std::string UsbTestbedRoot()
{
    gchar* root = umockdev_testbed_get_root_dir(UsbTestbed());
    std::string out = root ? root : "";
    g_free(root);
    return out;
}

} // namespace VUsb
