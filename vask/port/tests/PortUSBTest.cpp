// The USB port between protocols and a device on the bus: connection, frames both ways,
// errors and their codes, and the in-use retry.
#include <gtest/gtest.h>

#include "holt/port/ProtocolBase.h"
#include "holt/port/UsbFrame.h"
#include "tests/support/WxTestSupport.h"
#include "vask/port/PortUSB.h"
#include "vask/port/USBPortErrors.h"
#include "vask/usb/Factory.h"
#include "vask/usb/StreamDuplex.h"
#include "vask/usb/tests/UsbTestSupport.h"

namespace {

using namespace UsbTest;
using Holt::Port::CPortError;
using TestSupport::RunFor;
using TestSupport::RunUntil;
using Vask::Port::CPortUSB;

const CDeviceFilter kInstrument = {{37}, 0};

// Keeps what the port tells it as lines: "connect", "disconnect", "error 3/0", "frame 7 2",
// "sent 4".
class CRecordingProtocol : public Holt::Port::CProtocolBase
{
public:
    // The id is kept here, while the base gets 0 as its second argument; GetProtocolId hands it
    // back, so one class can serve as protocol 7 and protocol 2 in the same test.
    CRecordingProtocol(Holt::Port::CPortBase* port, uint32_t id) : CProtocolBase(port, 0), m_id(id) { }
    ~CRecordingProtocol() = default;

    void OnSent(int32_t writeId) override { lines.push_back("sent " + std::to_string(writeId)); }
    // Records the message id and body length from the header and leaves the body unread, so a
    // frame with message id 1 and body {1, 2} becomes "frame 1 2".
    void Receive(CBitBuffer&, const Holt::Port::CMsgHeader& header) override
    {
        lines.push_back("frame " + std::to_string(header.messageId) + " " +
                        std::to_string(header.bodyLength));
    }
    void OnConnect() override { lines.push_back("connect"); }
    void OnDisconnect() override { lines.push_back("disconnect"); }
    void OnError(const CPortError* error) override
    {
        lines.push_back("error " + std::to_string(error->code) + "/" + std::to_string(error->systemError));
    }
    uint32_t GetProtocolId() const override { return m_id; }

    // Compares whole lines, so the caller must spell out the full text, numbers included.
    bool Has(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;

private:
    uint32_t m_id;
};

// The dialog: the port's events, and the factory's events that reach the end of the chain.
class CDialog : public CEventLog
{
public:
    // Each line is the event's name, a space and its text. An event without text therefore leaves
    // a trailing space, which is why a test waits for "disconnected " and not "disconnected".
    CDialog()
    {
        auto port = [this](const char* name) {
            return [this, name](Vask::Port::CPortUSBEvent& e) {
                EXPECT_EQ(e.GetId(), -1);
                lines.push_back(std::string(name) + " " + e.GetText().ToStdString());
            };
        };
        Bind(EVT_PORT_ERROR, port("port-error"));
        Bind(EVT_PORT_CONNECTED, port("connected"));
        Bind(EVT_PORT_DISCONNECTED, port("disconnected"));
        Bind(EVT_PORT_IN_USE, [this](Vask::Port::CPortUSBEventEx& e) {
            lines.push_back("port-in-use " + e.GetText().ToStdString() + " " +
                            std::to_string(e.GetSlotIndex()));
        });
    }
    // Has can't tell one occurrence from two; the retry tests need the number to show that a
    // report came once and not again.
    size_t Count(const std::string& line) const
    {
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
};

// Builds the chain factory, port, dialog for each test. The factory and the port hold plain
// pointers to what they were built on, so the bus and the dialog are declared first and outlive
// both.
class PortUSBTest : public testing::Test
{
protected:
    void SetUp() override
    {
        factory = std::make_unique<Vask::USB::CFactory>(&dialog, -1);
        port = std::make_unique<CPortUSB>(factory.get(), kInstrument, &dialog);
    }
    // The port was built on the factory's raw pointer, so it goes first. Resetting it again is
    // harmless when a test has already destroyed it.
    void TearDown() override
    {
        port.reset();
        factory.reset();
    }

    // Turns the event loop until the dialog has logged the line. The log isn't emptied between
    // calls, so a line logged earlier satisfies the wait at once; use Count where a second
    // occurrence matters.
    bool Seen(const std::string& line)
    {
        return RunUntil([&] { return dialog.Has(line); });
    }
    // Returns once the port has reported the connection, so callers can send at once. The caller
    // must hold on to the result, since dropping it destroys the virtual device. EXPECT is used
    // because ASSERT can't appear in a function that returns a value.
    std::unique_ptr<VUsb::CVirtualDevice> Connect(const CDeviceSpec& spec = {})
    {
        auto device = PlugDevice("K3-1", spec);
        EXPECT_TRUE(Seen("connected Kelo Orbit 3"));
        return device;
    }
    // Hands the port an event as the stream would post it.
    void Deliver(wxEvent& event) { port->ProcessEvent(event); }
    int32_t SendFrame(CRecordingProtocol& protocol, std::vector<uint8_t> frame)
    {
        // The buffer is sized in bits: an 18-byte frame makes 144.
        CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
        // Puts the position behind the last byte, as if the frame had just been written into the
        // buffer, which is how a client hands over an encoded message.
        buffer.SetPos(uint32_t(frame.size() * 8));
        return port->Send(&protocol, buffer);
    }

    CTempBus bus;
    CDialog dialog;
    std::unique_ptr<Vask::USB::CFactory> factory;
    std::unique_ptr<CPortUSB> port;
};

// A protocol registered before the device arrives hears nothing until the connection comes; one
// registered afterwards hears of it during Register.
TEST_F(PortUSBTest, ProtocolsHearTheConnectionWhenItComesOrAtOnce)
{
    CRecordingProtocol early(port.get(), 7);
    EXPECT_EQ(port->Register(&early), 7);
    EXPECT_TRUE(early.lines.empty());
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->GetDeviceInfo(), nullptr);
    EXPECT_EQ(port->GetBufferSize(), 0u);

    auto device = Connect();
    EXPECT_EQ(early.lines, (std::vector<std::string>{"connect"}));
    EXPECT_TRUE(port->IsOpen());
    EXPECT_EQ(port->GetBufferSize(), 4096u);
    EXPECT_EQ(port->GetDeviceInfo()->productName, "Kelo Orbit 3");

    CRecordingProtocol late(port.get(), 2);
    port->Register(&late);
    // The event loop doesn't run between Register and this check, so the call has to come from
    // inside Register.
    EXPECT_EQ(late.lines, (std::vector<std::string>{"connect"}));

    device->Unplug();
    ASSERT_TRUE(Seen("disconnected "));
    EXPECT_EQ(early.lines.back(), "disconnect");
    EXPECT_EQ(port->GetBufferSize(), 4096u); // kept after the device has gone
    port->Unregister(&early);
    port->Unregister(&late);
}

TEST_F(PortUSBTest, DeviceReportingALargerBufferGetsBlocksOfOneTransfer)
{
    CDeviceSpec spec;
    spec.bufferSize = 0x10000;
    auto device = Connect(spec);
    // The device reports 65536 bytes, but the port settles for 49152, the most that one transfer
    // takes; a send of one byte more is refused in a later test.
    EXPECT_EQ(port->GetBufferSize(), 0xC000u);
}

// A good frame is routed by its protocol id. A malformed one is reported to both registered
// protocols, since the port raises it as an error of its own and not as a message for one of them.
TEST_F(PortUSBTest, ReceivedFrameReachesItsProtocolAndABadOneEveryProtocol)
{
    CRecordingProtocol ctrl(port.get(), 7), it(port.get(), 2);
    port->Register(&ctrl);
    port->Register(&it);
    auto device = Connect();
    ASSERT_TRUE(device->SendBulkIn(Holt::Port::BuildUsbFrame(7, 0, 1, {1, 2})));
    ASSERT_TRUE(RunUntil([&] { return ctrl.Has("frame 1 2"); }));
    EXPECT_FALSE(it.Has("frame 1 2"));

    // Without a body the frame is 18 bytes long, so a length field of 19 contradicts what arrives.
    auto bad = Holt::Port::BuildUsbFrame(7, 0, 1, {});
    bad[3] = 19; // the length field claims one byte more
    ASSERT_TRUE(device->SendBulkIn(bad));
    ASSERT_TRUE(Seen("port-error Buffer size error"));
    // Code 3 comes with system error 0 because the frame was wrong while the read itself
    // succeeded.
    EXPECT_TRUE(ctrl.Has("error 3/0"));
    EXPECT_TRUE(it.Has("error 3/0"));

    ASSERT_TRUE(device->SendBulkIn(Holt::Port::BuildUsbFrame(2, 0, 5, {})));
    ASSERT_TRUE(RunUntil([&] { return it.Has("frame 5 0"); })); // the next read is unaffected
    port->Unregister(&ctrl);
    port->Unregister(&it);
}

// Needs no device: the failed completions are handed straight to the port. Bulk and interrupt
// failures must stay apart, as codes 19 and 21, each with the system error of its read.
TEST_F(PortUSBTest, FailedBulkReadReachesProtocolsAsItsPortCode)
{
    CRecordingProtocol ctrl(port.get(), 7);
    port->Register(&ctrl);
    Vask::USB::CIOEvent event(EVT_USB_READ_DONE, 0, -1);
    event.SetResult({ResultBulkReadFailed, ERROR_DEVICE_NOT_CONNECTED});
    Deliver(event);
    // Checked without turning the loop, so the protocol has to be told while the event is being
    // processed; the dialog's event is waited for separately below.
    EXPECT_EQ(ctrl.lines, (std::vector<std::string>{"error 19/1167"}));
    EXPECT_EQ(Vask::Port::PORT_USB_BULK_READ_FAILED, 19u);
    ASSERT_TRUE(Seen("port-error Bulk pipe read failed: The device is not connected."));

    Vask::USB::CIOEvent interrupt(EVT_USB_INTERRUPT_DATA, 0, -1);
    interrupt.SetResult({ResultInterruptReadFailed, ERROR_GEN_FAILURE});
    Deliver(interrupt);
    EXPECT_EQ(ctrl.lines.back(), "error 21/31");
    port->Unregister(&ctrl);
}

// A write may finish after its sender has left. The port must then drop the completion, because
// the protocol may no longer exist.
TEST_F(PortUSBTest, WriteCompletionReachesOnlyAProtocolStillRegistered)
{
    CRecordingProtocol ctrl(port.get(), 7), leaving(port.get(), 2);
    port->Register(&ctrl);
    port->Register(&leaving);
    auto device = Connect();
    const int32_t first = SendFrame(ctrl, Holt::Port::BuildUsbFrame(7, 0, 0, {}));
    ASSERT_GE(first, 0);
    ASSERT_TRUE(RunUntil([&] { return ctrl.Has("sent " + std::to_string(first)); }));
    const int32_t second = SendFrame(leaving, Holt::Port::BuildUsbFrame(2, 0, 0, {}));
    ASSERT_GE(second, 0);
    // The loop hasn't run since the second send, so its completion is still to be handled when the
    // protocol leaves.
    port->Unregister(&leaving);
    ASSERT_TRUE(device->WaitBulkOut(5s).has_value());
    // The first wait takes the frame from ctrl and this one the frame from leaving, which proves
    // that the second write did reach the device and its completion was due.
    ASSERT_TRUE(device->WaitBulkOut(5s).has_value());
    RunFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(leaving.Has("sent " + std::to_string(second)));
    port->Unregister(&ctrl);
}

// Covers three reasons for a send not to start: no device, too much data, and a write still in
// progress. Each returns -1, and the error has already reached the protocol by then, so a client
// must expect OnError from inside its own send.
TEST_F(PortUSBTest, SendThatCannotStartTellsTheProtocolsBeforeItReturns)
{
    CRecordingProtocol ctrl(port.get(), 7);
    port->Register(&ctrl);
    EXPECT_EQ(SendFrame(ctrl, Holt::Port::BuildUsbFrame(7, 0, 0, {})), -1);
    EXPECT_EQ(ctrl.lines, (std::vector<std::string>{"error 20/1167"})); // no device

    auto device = Connect();
    ctrl.lines.clear();
    // 0xC001 is 49153 bytes, one above the limit. The refusal carries system error 87, invalid
    // parameter, and the wait below shows that nothing went out.
    EXPECT_EQ(SendFrame(ctrl, std::vector<uint8_t>(0xC001, 0)), -1);
    EXPECT_EQ(ctrl.lines, (std::vector<std::string>{"error 20/87"})); // larger than one transfer
    EXPECT_FALSE(device->WaitBulkOut(std::chrono::milliseconds(100)).has_value());

    // A stalled device: the second write cannot start while the first is held.
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Hold(); });
    ctrl.lines.clear();
    EXPECT_GE(SendFrame(ctrl, Holt::Port::BuildUsbFrame(7, 0, 0, {})), 0);
    EXPECT_EQ(SendFrame(ctrl, Holt::Port::BuildUsbFrame(7, 0, 0, {})), -1);
    ASSERT_EQ(ctrl.lines.size(), 1u);
    // rfind with position 0 can match at the start alone, so this tests the prefix: the port code
    // is fixed at 20 while the system error is left open.
    EXPECT_EQ(ctrl.lines[0].rfind("error 20/", 0), 0u);
    // Accepting is set up before the held write is released, so that nothing is held again.
    device->OnBulkOut([](const std::vector<uint8_t>&) { return VUsb::BulkOutReply::Accept(); });
    device->ReleaseBulkOut();
    port->Unregister(&ctrl);
}

// SendSync returns the number of bytes written and not a write id: 18 bytes of header and 3 of
// body give 21.
TEST_F(PortUSBTest, SynchronousSendWaitsForTheWrite)
{
    CRecordingProtocol ctrl(port.get(), 7);
    port->Register(&ctrl);
    auto device = Connect();
    auto frame = Holt::Port::BuildUsbFrame(7, 0, 3, {9, 9, 9});
    CBitBuffer buffer(frame.data(), uint32_t(frame.size() * 8));
    buffer.SetPos(uint32_t(frame.size() * 8));
    EXPECT_EQ(port->SendSync(&ctrl, buffer), int32_t(frame.size()));
    EXPECT_EQ(device->WaitBulkOut(5s), frame);
    port->Unregister(&ctrl);
}

// The port already has its device, so an in-use event for slot 4 isn't its concern and must travel
// on to the dialog as the factory's own event.
TEST_F(PortUSBTest, InUseEventForAnotherDeviceIsPassedOn)
{
    auto device = Connect();
    Vask::USB::CEvent event(EVT_USB_DEVICE_IN_USE, 4, -1, "held");
    factory->PostEvent(event);
    ASSERT_TRUE(Seen("in-use 4 held"));
    // Twice the retry delay, so a retry started by mistake would have been reported by now.
    RunFor(std::chrono::milliseconds(2 * CPortUSB::kRetryDelayMs));
    EXPECT_EQ(dialog.Count("port-in-use Access denied 4"), 0u);
}

TEST_F(PortUSBTest, InstrumentHeldElsewhereIsRetriedOnceAndThenReported)
{
    CRecordingProtocol ctrl(port.get(), 7);
    port->Register(&ctrl);
    // Built by hand and not through PlugDevice, because the control handler must be in place
    // before the device appears on the bus.
    auto device = std::make_unique<VUsb::CVirtualDevice>(kControlClass, "K3-1", HelloFor({}));
    // Free while it is queried, held by another application when the port opens it.
    device->OnControl([&](const VUsb::SetupPacket& s) {
        // The device turns busy before this last answer is returned, so the query still completes
        // and the open that follows it is the step that fails.
        if (s.requestType == 0xC0 && s.request == 0)
            device->SetHoldBusy(true); // the query's last request
        return AnswerQuery({}, s);
    });
    device->Plug();
    ASSERT_TRUE(Seen("port-in-use Access denied 0"));
    EXPECT_TRUE(dialog.Has("port-error Device already opened by another application"));
    EXPECT_TRUE(ctrl.Has("error 14/0"));
    RunFor(std::chrono::milliseconds(2 * CPortUSB::kRetryDelayMs));
    // Two more delays have passed and the count is still one: the port gives up after its retry
    // and doesn't keep trying.
    EXPECT_EQ(dialog.Count("port-in-use Access denied 0"), 1u);
    EXPECT_FALSE(port->IsOpen());
    port->Unregister(&ctrl);
}

// The second event arrives while the retry for the first is still pending, and must not lead to
// another one. Three delays leave room for a second report to show up if it did.
TEST_F(PortUSBTest, TwoInUseEventsCloseTogetherLeadToOneRetry)
{
    for (int i = 0; i < 2; ++i) {
        Vask::USB::CEvent event(EVT_USB_DEVICE_IN_USE, 3, -1, "held");
        Deliver(event);
    }
    ASSERT_TRUE(Seen("port-in-use Access denied 3"));
    RunFor(std::chrono::milliseconds(3 * CPortUSB::kRetryDelayMs));
    EXPECT_EQ(dialog.Count("port-in-use Access denied 3"), 1u);
}

TEST_F(PortUSBTest, DestroyedPortTellsEveryProtocolItIsDisconnected)
{
    CRecordingProtocol ctrl(port.get(), 7);
    port->Register(&ctrl);
    auto device = Connect();
    // The protocol is still registered here and outlives the port. It gets no Unregister
    // afterwards, as there is no port left to call.
    port.reset();
    EXPECT_EQ(ctrl.lines.back(), "disconnect");
    // The port had put itself between factory and dialog. Unless the sink is handed back, the
    // factory would go on posting to a destroyed port.
    EXPECT_EQ(factory->GetSink(), &dialog);
    EXPECT_TRUE(device->WaitForNoHost(5s));
}

// Checks the translation from USB results to port codes row by row. The system error passes
// through unchanged, and a result that was never set shares code 45 with the unknown error.
TEST(PortUSBErrorsTest, USBResultsMapOntoPortCodesWithTheirTexts)
{
    struct Case
    {
        const char* what;
        CUSBResult result;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"success", {ResultSuccess, 0}, 0, nullptr},
        {"open failure",
         {ResultOpenFailed, ERROR_FILE_NOT_FOUND},
         13,
         "Unable to open device: The system cannot find the file specified."},
        {"bulk read",
         {ResultBulkReadFailed, ERROR_GEN_FAILURE},
         19,
         "Bulk pipe read failed: A device attached to the system is not functioning."},
        {"interrupt read",
         {ResultInterruptReadFailed, ERROR_INVALID_HANDLE},
         21,
         "Interrupt pipe read failed: The handle is invalid."},
        {"last named", {ResultUnknownError - 1, 0}, 44, "Unknown result"},
        {"unknown error", {ResultUnknownError, 0}, 45, "Unknown result"},
        {"unset", {ResultUnset, 0}, 45, "Unknown result"},
    };
    CTempBus bus;
    CEventLog sink;
    Vask::USB::CFactory factory(&sink, -1);
    // No device is plugged in; PortError is static, and the port object is needed for GetErrorText
    // alone.
    CPortUSB port(&factory, kInstrument, &sink);
    for (const auto& c : cases) {
        const CPortError error = CPortUSB::PortError(c.result);
        EXPECT_EQ(error.code, c.code) << c.what;
        EXPECT_EQ(error.systemError, c.result.systemError) << c.what;
        // Success has no text to compare, so its row holds null.
        if (c.text) {
            EXPECT_EQ(port.GetErrorText(error), c.text) << c.what;
        }
    }
    EXPECT_EQ(port.GetErrorText({Holt::Port::PORT_CRC_ERROR, 0}), "Message CRC error");
    // A code without a text of its own falls back to the general one.
    EXPECT_EQ(port.GetErrorText({8, 0}), "Unknown result");
}

} // namespace
