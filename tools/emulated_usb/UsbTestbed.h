#pragma once
// The process's umockdev test bed: the emulated /sys and /dev that libusb sees in every process
// started under umockdev's preload with UMOCKDEV_DIR naming its folder. One a process, made
// before libusb starts here (libusb reads sysfs once, at its start) and kept to the end, when
// its folder is removed.

#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace VUsb {

// Makes the test bed on the first call; any thread.
UMockdevTestbed* UsbTestbed();
// Its folder, for UMOCKDEV_DIR of the processes that are to see it.
std::string UsbTestbedRoot();

} // namespace VUsb
