#pragma once
// A device factory's owner that lets every report go: for callers of the device list and the
// capability query that have no one to tell.

#include "vask/usb/FactoryCallback.h"

class CIgnoringFactoryCallback : public Vask::USB::IFactoryCallback
{
public:
    void OnArrival(uint8_t) override { }
    void OnRemoval(uint8_t) override { }
    void OnDeviceError(uint8_t, const CUSBResult&) override { }
    void OnGeneralError(const CUSBResult&) override { }
};
