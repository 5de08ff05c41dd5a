#pragma once
// The instrument as USB shows it before any frame: its descriptors and strings, and its
// answers to the vendor and interface requests of the capability query.

#include "platform/linux/BusProtocol.h"
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/virtual_device/VirtualDevice.h"
#include "tools/virtual_instrument/InstrumentConfig.h"
#include "tools/virtual_instrument/InstrumentState.h"

namespace VirtualOrbit {

// What the bus tells a host that connects: the interface number and the string indices.
VUsb::Hello IdentityHello();
// The same identity in the descriptors of the instrument's emulated USB form.
VUsb::CUsbShape IdentityShape();

// The answer to one control request: the data stage, or a stall for a request a real device
// does not serve. Device thread, under the instrument's lock; reads `state`, changes nothing.
VUsb::ControlReply AnswerControlRequest(const VUsb::SetupPacket& setup, const CInstrumentConfig& config,
                                        const CInstrumentState& state);

} // namespace VirtualOrbit
