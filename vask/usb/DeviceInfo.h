#pragma once

#include <cstdint>
#include <wx/string.h>

// What is known about the device in one slot: filled by the capability query
// when the device is found, read by the port and the update engine.
struct CDeviceInfo
{
    explicit CDeviceInfo(uint8_t slot = 0) : slotIndex(slot) { }

    int32_t processor = -1; // 0 "Main", 1 "Trace", 2 "DSP Monitor"
    uint16_t interfaceNumber = 0;
    uint16_t vendorValue0 = 0;
    uint16_t vendorValue1 = 0;
    uint16_t imageKind = 0; // 0 "OS", 1 "Test", 4 "Update"
    uint16_t buildKind = 0; // 0 "Release", 1 "Debug"
    wxString interfaceText;
    uint16_t vendorId = 0;
    int32_t productId = -1;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
    uint32_t vendorValue8 = 0; // the size of the clients' send buffers
    bool usesInterruptEvents = false;
    wxString kindText;
    wxString manufacturer;
    wxString productName;
    wxString extraText;
    uint8_t slotIndex;
    bool notIdentified = false;
    bool inUse = false;
};
