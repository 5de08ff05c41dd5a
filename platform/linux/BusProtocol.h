#pragma once
// The virtual USB bus as both ends see it: node names, the packet types and the HELLO and
// setup layouts (the bus folder itself: BusFolder.h). Shared by the host driver
// (platform/linux/) and the device side (CVirtualDevice). Numbers in packet headers are
// little-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Windows.h"

namespace VUsb {

inline constexpr uint8_t kBulkOut = 0x01;
inline constexpr uint8_t kControl = 0x02;
inline constexpr uint8_t kHello = 0x80;
inline constexpr uint8_t kBulkOutDone = 0x81;
inline constexpr uint8_t kControlDone = 0x82;
inline constexpr uint8_t kBulkIn = 0x83;
inline constexpr uint8_t kInterrupt = 0x84;

inline constexpr std::size_t kMaxTransfer = 0xC000; // bulk payload limit, both directions
inline constexpr std::size_t kInterruptSize = 16;
inline constexpr std::size_t kSetupSize = 8;
// Largest packet either side can receive: CONTROL_DONE with a 65535-byte data stage.
inline constexpr std::size_t kMaxPacket = 2 + 0xFFFF;

inline constexpr uint8_t kHelloGranted = 0;
inline constexpr uint8_t kHelloBusy = 1;
inline constexpr uint8_t kControlOk = 0;
inline constexpr uint8_t kControlStall = 1;

// What a device tells the host when it grants a connection.
struct Hello
{
    uint16_t interfaceNumber = 0;
    uint8_t manufacturerIndex = 0;
    uint8_t productIndex = 0;
    uint8_t thirdIndex = 0;
    uint8_t kindIndex = 0;
    std::string identification; // empty: the driver calls itself "QUELTUSB"; at most 255 bytes
};

struct SetupPacket
{
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool DeviceToHost() const { return (requestType & 0x80) != 0; }
};

std::vector<uint8_t> EncodeHelloGranted(const Hello& hello);
std::vector<uint8_t> EncodeHelloBusy();
// A complete HELLO packet: status and, when granted, the rest. Nothing when malformed.
struct HelloPacket
{
    uint8_t status = 0;
    Hello hello;
};
std::optional<HelloPacket> DecodeHello(const uint8_t* packet, std::size_t size);

void EncodeSetup(const SetupPacket& setup, uint8_t out[kSetupSize]);
SetupPacket DecodeSetup(const uint8_t in[kSetupSize]);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits.
bool IsClassText(std::string_view text);
// The class part of a node name for an interface class GUID, in the form above.
std::string ClassText(const GUID& interfaceClass);
// 1 to 64 characters of A-Z a-z 0-9 - _ .
bool IsInstanceText(std::string_view text);
// "<class>#<instance>" as above; gives the class part.
std::optional<std::string_view> NodeClass(std::string_view nodeName);

// Gives a bus socket a send buffer that holds the largest packet with room to spare, where the
// system's default is smaller (the system may cap it lower still). Both ends call it on every
// socket they send on; ConnectNode does for its sockets.
void MakeSendRoom(int socket);

// Connects a SOCK_SEQPACKET socket to a node, also when the path is longer than a socket
// address holds, without waiting: EAGAIN when the node's backlog is full (a device that takes
// no connections). Returns the socket (close-on-exec, blocking) or -1 with errno set.
int ConnectNode(const std::string& path);
// Creates a listening node `name` in `folder` (bind + listen), also for long paths. A stale
// node (nobody listening) is replaced; a live one gives -1 with EADDRINUSE. -1 with errno;
// a folder that OpenBusFolder refuses or cannot open also gives its words in `folderFault`.
int ListenNode(const std::string& folder, const std::string& name, std::string* folderFault = nullptr);

// Little-endian helpers for packet fields.
inline uint16_t Get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace VUsb
