/*
 * Presents one USB identity in three forms: the bus greeting, the shape of the emulated device,
 * and the answers to control requests. All three draw on the same constants, so an index announced
 * in the first two leads to the matching string in the third. AnswerControlRequest sorts a request
 * by its type and passes it to one of three helpers; whatever none of them knows ends in a stall.
 * Only the vendor answers depend on the instrument's current state.
 */
#include "tools/virtual_instrument/UsbIdentity.h"

#include <string_view>

#include "holt/protocol/ctrl/ImageKind.h"
#include "vask/usb/DeviceRequests.h"

namespace VirtualOrbit {

namespace Usb = Vask::USB;
using Bytes = std::vector<uint8_t>;

namespace {

// Binary-coded decimal, as USB defines this field: 0x0100 reads as release 1.00.
constexpr uint16_t kBcdDevice = 0x0100;
// Hardware revision and board variant (vendor requests 0 and 1): the program keeps them
// but gives them no meaning.
constexpr uint16_t kHardwareRevision = 1;
constexpr uint16_t kBoardVariant = 0;
constexpr uint16_t kBuildKindRelease = 0;
// What the OS version requests answer while no OS is installed.
constexpr uint16_t kNoOs = 0xFFFF;

// String descriptor indices, as HELLO announces them.
constexpr uint8_t kLanguageIndex = 0;
// The text strings start at 1 because USB reserves string index 0 for the list of languages.
// Descriptor, IdentityHello and IdentityShape all use these constants, so a change here reaches
// them together.
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kKindIndex = 4;

// Low byte first, as USB sends its numbers, whatever the byte order of the machine: 358 is 0x0166
// and becomes 66 01.
Bytes Little16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}
Bytes Little32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

VUsb::ControlReply Descriptor(uint8_t type, uint8_t index, const CInstrumentConfig& config)
{
    // There is one device descriptor, so another index falls through to the stall below, as do the
    // descriptor types not served here.
    if (type == Usb::kDescriptorDevice && index == 0)
        return VUsb::ControlReply::Data(VUsb::DeviceDescriptor(
            kVendorId, kProductId, kBcdDevice, kManufacturerIndex, kProductIndex, kSerialIndex));
    if (type != Usb::kDescriptorString)
        return VUsb::ControlReply::Stall();
    switch (index) {
    case kLanguageIndex:
        return VUsb::ControlReply::Data(VUsb::LanguageDescriptor());
    case kManufacturerIndex:
        return VUsb::ControlReply::Data(VUsb::StringDescriptor(kManufacturer));
    case kProductIndex:
        return VUsb::ControlReply::Data(VUsb::StringDescriptor(kProductName));
    case kSerialIndex:
        // This is the configured serial even after a short absence, when the node's name on the
        // bus carries a number behind it.
        return VUsb::ControlReply::Data(VUsb::StringDescriptor(config.serial));
    case kKindIndex:
        return VUsb::ControlReply::Data(VUsb::StringDescriptor(kKindText));
    default:
        return VUsb::ControlReply::Stall();
    }
}

VUsb::ControlReply InterfaceRequest(uint8_t request)
{
    switch (request) {
    case Usb::INTERFACE_REQUEST_PROCESSOR:
        return VUsb::ControlReply::Data(Little16(kProcessorMain));
    case Usb::INTERFACE_REQUEST_TEXT: {
        // The characters go out bare, with no length byte, type byte or terminating zero added,
        // unlike the string descriptors above.
        const std::string_view text = kInterfaceText;
        return VUsb::ControlReply::Data(Bytes(text.begin(), text.end()));
    }
    default:
        return VUsb::ControlReply::Stall();
    }
}

VUsb::ControlReply VendorRequest(uint8_t request, const CInstrumentConfig& config,
                                 const CInstrumentState& state)
{
    namespace Ctrl = Holt::Protocol::Ctrl;
    switch (request) {
    case Usb::VENDOR_REQUEST_VALUE_0:
        return VUsb::ControlReply::Data(Little16(kHardwareRevision));
    case Usb::VENDOR_REQUEST_VALUE_1:
        return VUsb::ControlReply::Data(Little16(kBoardVariant));
    case Usb::VENDOR_REQUEST_IMAGE_KIND:
        // Read from the mode at the time of the request, so the answer changes after a reboot into
        // the other image.
        return VUsb::ControlReply::Data(
            Little16(state.mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS));
    case Usb::VENDOR_REQUEST_BUILD_KIND:
        return VUsb::ControlReply::Data(Little16(kBuildKindRelease));
    case Usb::VENDOR_REQUEST_OS_VERSION:
        // The installed flag decides, not the stored number: after an erase the old version may
        // still be in the state, but the host gets 0xFFFF. The build below follows the same rule.
        return VUsb::ControlReply::Data(Little16(state.os.installed ? state.os.version : kNoOs));
    case Usb::VENDOR_REQUEST_OS_BUILD:
        return VUsb::ControlReply::Data(Little16(state.os.installed ? state.os.build : kNoOs));
    case Usb::VENDOR_REQUEST_BUFFER_SIZE:
        // Four bytes, where the other vendor answers have two, because the buffer size is a 32-bit
        // value.
        return VUsb::ControlReply::Data(Little32(config.bufferSize));
    default:
        return VUsb::ControlReply::Stall();
    }
}

} // namespace

VUsb::Hello IdentityHello()
{
    VUsb::Hello hello;
    hello.interfaceNumber = kInterfaceNumber;
    hello.manufacturerIndex = kManufacturerIndex;
    hello.productIndex = kProductIndex;
    // The greeting's thirdIndex and kindIndex carry what the shape below calls serialIndex and
    // interfaceIndex; each pair must stay equal.
    hello.thirdIndex = kSerialIndex;
    hello.kindIndex = kKindIndex;
    return hello;
}

VUsb::CUsbShape IdentityShape()
{
    VUsb::CUsbShape shape;
    shape.vendorId = kVendorId;
    shape.productId = kProductId;
    shape.bcdDevice = kBcdDevice;
    shape.manufacturerIndex = kManufacturerIndex;
    shape.productIndex = kProductIndex;
    shape.serialIndex = kSerialIndex;
    shape.interfaceNumber = uint8_t(kInterfaceNumber);
    shape.interfaceIndex = kKindIndex;
    return shape;
}

VUsb::ControlReply AnswerControlRequest(const VUsb::SetupPacket& s, const CInstrumentConfig& config,
                                        const CInstrumentState& state)
{
    // The value field holds the descriptor type in its high byte and the index in its low byte:
    // 0x0302 asks for string 2, the product name. The language that a host names in the index
    // field is not looked at.
    if (s.requestType == Usb::REQUEST_TYPE_STANDARD && s.request == Usb::kGetDescriptor)
        return Descriptor(uint8_t(s.value >> 8), uint8_t(s.value), config);
    // For a request to an interface the index field holds the interface number, so one meant for
    // another interface is not answered here and ends in the stall.
    if (s.requestType == Usb::REQUEST_TYPE_VENDOR_INTERFACE && s.index == kInterfaceNumber)
        return InterfaceRequest(s.request);
    if (s.requestType == Usb::REQUEST_TYPE_VENDOR_DEVICE)
        return VendorRequest(s.request, config, state);
    return VUsb::ControlReply::Stall();
}

} // namespace VirtualOrbit
