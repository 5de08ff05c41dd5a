#pragma once
// The virtual instrument's command line: settings and faults, each option once or, for
// the request faults, as often as wanted. "--opt value" and "--opt=value" both work.

#include <string>
#include <string_view>
#include <vector>

#include "tools/virtual_instrument/InstrumentConfig.h"

namespace VirtualOrbit {

struct CCommandLine
{
    CInstrumentConfig config;
    bool help = false;
    bool verbose = false; // print every request, not only what stands out
    // With --usb: the file that receives the emulated USB test bed's folder (UMOCKDEV_DIR).
    std::string usbTestbedFile;
};

// Parses the arguments after the program name. False with a message that names the
// offending option; `out` is then unspecified.
bool ParseCommandLine(const std::vector<std::string>& args, CCommandLine& out, std::string* error);

// One request fault's value: "REQ", "REQ:N", "REQ=V" or "REQ:N=V", with REQ a request the
// computer sends (or "*") and N its occurrence from 1. Whether V is needed, allowed and in
// which range depends on the action.
bool ParseRequestFault(EFaultAction action, std::string_view text, CRequestFault& out, std::string* error);

std::string Usage(std::string_view program);

} // namespace VirtualOrbit
