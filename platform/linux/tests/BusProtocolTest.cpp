// The bus's packet layouts and node names, as both ends read them.
#include "platform/linux/BusProtocol.h"
#include "tools/virtual_device/VirtualDevice.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

// Ties the layout to fixed bytes. After type and status come two bytes of interface number, then
// the indexes 1, 2, 0 and 3, and a text length of 0. Encoding the decoded hello must give the same
// 9 bytes back.
TEST(BusProtocol, HelloOfTheExampleDecodesAndEncodesTheSame)
{
    const Bytes example{0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00};
    const auto decoded = VUsb::DecodeHello(example.data(), example.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, VUsb::kHelloGranted);
    EXPECT_EQ(decoded->hello.interfaceNumber, 0);
    EXPECT_EQ(decoded->hello.manufacturerIndex, 1);
    EXPECT_EQ(decoded->hello.productIndex, 2);
    EXPECT_EQ(decoded->hello.thirdIndex, 0);
    EXPECT_EQ(decoded->hello.kindIndex, 3);
    EXPECT_TRUE(decoded->hello.identification.empty());
    EXPECT_EQ(VUsb::EncodeHelloGranted(decoded->hello), example);

    VUsb::Hello named;
    // Has two different non-zero bytes, so losing either one would show in the value that comes
    // back.
    named.interfaceNumber = 0x0102;
    named.identification = "OTHER";
    const Bytes bytes = VUsb::EncodeHelloGranted(named);
    const auto back = VUsb::DecodeHello(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hello.interfaceNumber, 0x0102);
    EXPECT_EQ(back->hello.identification, "OTHER");
}

TEST(BusProtocol, MalformedHellosAreRejected)
{
    // The hello must fit its length exactly, neither cut short nor followed by more. In the case
    // with length 2 and one letter, trusting the length would read past the packet.
    const Bytes cases[] = {
        {},
        {0x80},
        {0x81, 0x00},                                                // not a HELLO
        {0x80, 0x01, 0x00},                                          // busy carries nothing more
        {0x80, 0x02},                                                // unknown status
        {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03},            // granted, cut short
        {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x02, 'A'}, // text shorter than its length
        {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00, 'A'}, // bytes past the end
    };
    for (const Bytes& c : cases)
        EXPECT_FALSE(VUsb::DecodeHello(c.data(), c.size())) << ::testing::PrintToString(c);
    // A busy answer is complete with type and status, so being short is not in itself a reason to
    // reject.
    const Bytes busy = VUsb::EncodeHelloBusy();
    EXPECT_TRUE(VUsb::DecodeHello(busy.data(), busy.size()));
}

TEST(BusProtocol, SetupPacketIsLittleEndian)
{
    const VUsb::SetupPacket s{0xC1, 6, 0x0300, 0x0409, 255};
    uint8_t bytes[8];
    VUsb::EncodeSetup(s, bytes);
    // 0x0300 travels as 00 03, 0x0409 as 09 04 and 255 as FF 00. Comparing with fixed bytes
    // catches a swap made alike in encoder and decoder, which the way back alone would miss.
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{0xC1, 6, 0x00, 0x03, 0x09, 0x04, 0xFF, 0x00}));
    const VUsb::SetupPacket back = VUsb::DecodeSetup(bytes);
    EXPECT_EQ(back.value, 0x0300);
    EXPECT_EQ(back.index, 0x0409);
    EXPECT_EQ(back.length, 255);
    // The direction is the top bit of the request type, set in 0xC1.
    EXPECT_TRUE(back.DeviceToHost());
}

TEST(BusProtocol, NodeNamesNeedAnUpperCaseClassAndAPlainInstance)
{
    struct Case
    {
        const char* name;
        bool device;
    };
    // The accepted names have an upper-case class in braces, a '#' and an instance of letters,
    // digits, dots, underscores or hyphens. The refused ones break this in one place: lower case,
    // empty instance, a space, no '#', a '+' for a hyphen; the last has no class at all.
    const Case cases[] = {
        {"{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}#K3-000001", true},
        {"{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}#a.b_c-9", true},
        {"{5e1f0a27-93c4-4b6d-8e21-7a3c9d5b0f14}#K3", false},
        {"{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}#", false},
        {"{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}#with space", false},
        {"{5E1F0A27-93C4-4B6D-8E21-7A3C9D5B0F14}K3", false},
        {"{5E1F0A27-93C4-4B6D-8E21+7A3C9D5B0F14}#K3", false},
        {"notes.txt", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VUsb::NodeClass(c.name).has_value(), c.device) << c.name;
    // Both sides of the limit: 64 characters pass, 65 do not.
    EXPECT_TRUE(VUsb::IsInstanceText(std::string(64, 'x')));
    EXPECT_FALSE(VUsb::IsInstanceText(std::string(65, 'x')));
}

TEST(BusProtocol, StringDescriptorsCarryTheTextAsUtf16)
{
    // The first byte is the whole length: 2 bytes of header and 2 for each of the two letters make
    // 6. The second, 3, is the string descriptor type.
    EXPECT_EQ(VUsb::StringDescriptor("Ab"), (Bytes{6, 3, 'A', 0, 'b', 0}));
    EXPECT_EQ(VUsb::LanguageDescriptor(), (Bytes{4, 3, 0x09, 0x04}));
    const Bytes device = VUsb::DeviceDescriptor(0x1234, 37, 0x0100, 1, 2, 0);
    ASSERT_EQ(device.size(), 18u);
    // The product number sits at offset 10, low byte first, so 37 is stored as 37 and 0.
    EXPECT_EQ(device[10] | (device[11] << 8), 37);
}

// A system whose default send buffer is small must still carry the largest packets.
TEST(BusProtocol, SocketsMakeRoomForTheLargestPacket)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const Bytes largest(VUsb::kMaxPacket, 0x82);
    // Were there room already, the sends below would prove nothing about MakeSendRoom.
    EXPECT_LT(::send(ends[0], largest.data(), largest.size(), MSG_DONTWAIT), 0) << "too small to start with";
    VUsb::MakeSendRoom(ends[0]);
    // Nothing is read between the two sends, so the buffer must hold both packets at once.
    // MSG_DONTWAIT turns a lack of room into a failure instead of a hang.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(::send(ends[0], largest.data(), largest.size(), MSG_DONTWAIT), ssize_t(largest.size()));
    ::close(ends[0]);
    ::close(ends[1]);
}
