// The update-mode firmware's checks: every request that breaks a rule is refused with a
// non-zero result, malformed frames are dropped, and a restart installs only what came
// whole and validates.
#include "tools/virtual_instrument/tests/InstrumentFixture.h"

#include "holt/port/Checksum.h"
#include "holt/port/UsbFrame.h"
#include "holt/protocol/ctrl/CtrlMessages.h"
#include "holt/protocol/it/ITMessages.h"
#include "holt/protocol/ui/UIMessages.h"
#include "tools/virtual_instrument/StateFile.h"

namespace VirtualOrbitTest {
namespace {

using namespace VirtualOrbit;

// The cases count addresses from here. S - 1 lies just below the memory, and S + kOsMemorySpan -
// 10 leaves room for 10 bytes, so a transfer of 20 runs past the end.
constexpr uint32_t S = kOsMemoryStart;

// One request and the result it must get. Fields left out of a braced list keep their defaults, so
// {Step::Erase, 0, 0} expects RESULT_OK, while a refusal has to spell out a, b and c to reach
// expected.
struct Step
{
    enum Kind
    {
        Erase,
        Begin,
        Data,
        End
    } kind;
    uint32_t a = 0, b = 0, c = 0; // Erase: target, block; Begin: target, address, length;
                                  // Data: length; End: added to the right checksum
    uint32_t expected = RESULT_OK;
};

struct Case
{
    // GoogleTest builds the test's name from this, so it must be unique in the table and made of
    // letters and digits, without spaces.
    const char* name;
    std::vector<Step> steps; // the last one is the refusal the case is about
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Some cases also fix the order of the checks. Erasing the first block past the end gives
// RESULT_OUT_OF_BOUNDS although nothing was erased before it, and TransferPastTheMemory gets the
// same result rather than RESULT_NOT_ERASED. Lengths sit right at the limit: 60 + 41 = 101 bytes
// against 100 declared. SecondTransferBehindTheFirstIsTaken and
// EraseAgainMakesWrittenBytesWritable end in RESULT_OK, to show where the refusals stop.
const Case kCases[] = {
    {"EraseOfAnotherMemory", {{Step::Erase, 1, 0, 0, RESULT_BAD_TARGET}}},
    {"ErasePastTheMemory", {{Step::Erase, 0, kOsMemorySpan / kEraseBlockSize, 0, RESULT_OUT_OF_BOUNDS}}},
    {"EraseWithNothingBeforeIt", {{Step::Erase, 0, 1, 0, RESULT_OUT_OF_ORDER}}},
    {"EraseAfterAGap", {{Step::Erase, 0, 0}, {Step::Erase, 0, 2, 0, RESULT_OUT_OF_ORDER}}},
    {"TransferIntoAnotherMemory", {{Step::Erase, 0, 0}, {Step::Begin, 1, S, 100, RESULT_BAD_TARGET}}},
    {"TransferBelowTheMemory", {{Step::Erase, 0, 0}, {Step::Begin, 0, S - 1, 100, RESULT_OUT_OF_BOUNDS}}},
    {"TransferPastTheMemory", {{Step::Begin, 0, S + kOsMemorySpan - 10, 20, RESULT_OUT_OF_BOUNDS}}},
    {"EmptyTransfer", {{Step::Erase, 0, 0}, {Step::Begin, 0, S, 0, RESULT_OUT_OF_BOUNDS}}},
    {"TransferIntoBlocksNeverErased", {{Step::Begin, 0, S, 100, RESULT_NOT_ERASED}}},
    {"TransferReachingPastTheErasedBlocks",
     {{Step::Erase, 0, 0}, {Step::Begin, 0, S, kEraseBlockSize + 1, RESULT_NOT_ERASED}}},
    {"DataWithoutATransfer", {{Step::Data, 10, 0, 0, RESULT_OUT_OF_ORDER}}},
    {"DataPastTheDeclaredLength",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 60},
      {Step::Data, 41, 0, 0, RESULT_LENGTH}}},
    {"DataAfterARefusedBlock",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 101, 0, 0, RESULT_LENGTH},
      {Step::Data, 1, 0, 0, RESULT_OUT_OF_ORDER}}},
    {"EndWithoutATransfer", {{Step::End, 0, 0, 0, RESULT_OUT_OF_ORDER}}},
    {"EndBeforeTheDeclaredLength",
     {{Step::Erase, 0, 0}, {Step::Begin, 0, S, 100}, {Step::Data, 50}, {Step::End, 0, 0, 0, RESULT_LENGTH}}},
    {"EndWithAWrongChecksum",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 100},
      {Step::End, 1, 0, 0, RESULT_CHECKSUM}}},
    {"SecondTransferOverWrittenBytes",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 100},
      {Step::End},
      {Step::Begin, 0, S, 100, RESULT_NOT_ERASED}}},
    {"SecondTransferBehindTheFirstIsTaken",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 100},
      {Step::End},
      {Step::Begin, 0, S + 100, 100}}},
    {"EraseAgainMakesWrittenBytesWritable",
     {{Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100},
      {Step::Data, 100},
      {Step::End},
      {Step::Erase, 0, 0},
      {Step::Begin, 0, S, 100}}},
};

// Plays one Case per test on a fixture of its own. The steps depend on each other through the
// instrument's state and through sum, so they must run in table order over one connection.
class Strictness : public InstrumentFixture, public ::testing::WithParamInterface<Case>
{
protected:
    // Sends one step and gives the instrument's result.
    std::optional<uint32_t> Run(CHostHarness& host, const Step& step)
    {
        switch (step.kind) {
        case Step::Erase: {
            IT::CReqErase request(host.IT());
            request.target = step.a;
            request.block = step.b;
            const auto ack = host.Ask<IT::CAckErase>(request);
            // An empty result means that no acknowledgement came, which the test keeps apart from
            // a refusal with a non-zero result.
            return ack ? std::optional(ack->result) : std::nullopt;
        }
        case Step::Begin: {
            IT::CReqXfrBegin request(host.IT());
            request.target = step.a;
            request.address = step.b;
            request.length = step.c;
            const auto ack = host.Ask<IT::CAckXfrBegin>(request);
            // The checksum covers one transfer, so it starts from 0 again with each begin request,
            // whatever the instrument answered.
            sum = 0;
            return ack ? std::optional(ack->result) : std::nullopt;
        }
        case Step::Data: {
            // Every data step repeats the same pattern: 3, 10, 17 and so on, wrapping at byte 37,
            // where 262 becomes 6.
            Bytes data(step.a);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = uint8_t(i * 7 + 3);
            // The previous sum is passed in, so that several data steps add up to one checksum for
            // the transfer. A refused block is counted too, which does not matter here because no
            // case sends an end request after one.
            sum = Checksum16(data.data(), data.size(), sum);
            IT::CReqXfrData request(host.IT());
            request.length = step.a;
            // The request gets a pointer into the local vector, which stays alive until Ask has
            // returned.
            request.data = data.data();
            const auto ack = host.Ask<IT::CAckXfrData>(request);
            return ack ? std::optional(ack->result) : std::nullopt;
        }
        case Step::End: {
            IT::CReqXfrEnd request(host.IT());
            // With step.a at 0 this is the right checksum, with 1 it is one too high. The cast
            // wraps 0xFFFF + 1 to 0, which is still a wrong value.
            request.checksum = uint16_t(sum + step.a);
            const auto ack = host.Ask<IT::CAckXfrEnd>(request);
            return ack ? std::optional(ack->result) : std::nullopt;
        }
        }
        return std::nullopt;
    }

    // Checksum of the data sent since the last begin request. An end step sends it, plus the
    // step's offset.
    uint16_t sum = 0;
};

TEST_P(Strictness, RefusesWhatBreaksTheRules)
{
    StartInUpdateMode();
    auto host = Connect();
    ASSERT_TRUE(host);
    const Case& c = GetParam();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto result = Run(*host, c.steps[i]);
        // Without an answer the later steps would mean nothing, so the test stops here. An
        // unexpected result is only recorded, and the remaining steps still run.
        ASSERT_TRUE(result) << "step " << i << " got no answer";
        EXPECT_EQ(*result, c.steps[i].expected) << "step " << i;
    }
    // Whatever was refused, the instrument goes on answering.
    EXPECT_EQ(RunningKind(*host), 4u);
}

INSTANTIATE_TEST_SUITE_P(Checks, Strictness, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Adds nothing to InstrumentFixture. It groups the tests that choose their own start and write out
// their own requests instead of playing a Case.
class Restart : public InstrumentFixture
{ };

TEST_F(Restart, InstalledBlocksMustBeErasedBeforeTheyAreWrittenAgain)
{
    StartInUpdateMode();
    auto host = Connect();
    ASSERT_TRUE(host);
    const Bytes container = SmallContainer(140, 12);
    ASSERT_TRUE(HostHarness::RunTransfer(*host, container, 0xC000, false).ok);
    // Each restart yields the path to connect to afterwards, so the old connection is replaced by
    // one opened on that path.
    std::string path = Reboot(*host, 0);
    host = CHostHarness::Open(path);
    ASSERT_TRUE(host);
    EXPECT_EQ(RunningKind(*host), 0u);
    EXPECT_EQ(instrument->Status().osVersion, 140);
    // This restart goes back to update mode, since the OS does not answer image transfer requests.
    path = Reboot(*host, 4);
    host = CHostHarness::Open(path);
    ASSERT_TRUE(host);

    IT::CReqXfrBegin begin(host->IT());
    begin.address = S;
    begin.length = 100;
    auto ack = host->Ask<IT::CAckXfrBegin>(begin);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, RESULT_NOT_ERASED);
    // Target and block keep their defaults. Only the arrival of an answer is checked here; that
    // the erase worked shows in the begin request that follows.
    IT::CReqErase erase(host->IT());
    ASSERT_TRUE(host->Ask<IT::CAckErase>(erase));
    // The request is the same one that was refused above, so the changed result can only come from
    // the erase in between.
    ack = host->Ask<IT::CAckXfrBegin>(begin);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, RESULT_OK);
}

TEST_F(Restart, InstallsOnlyAWholeTransferThatValidates)
{
    struct Case
    {
        const char* what;
        bool send;          // run a transfer at all
        bool corruptHeader; // the container's OS image fails its header checksum
        uint16_t addToSum;  // a wrong closing checksum
        // True when the restart must end in the OS the instrument had before, version 130.
        // Otherwise it stays in update mode, reports kind 4 and version 0xFFFF, and has no OS
        // installed.
        bool backInOs;
    };
    // Only the first row keeps the old OS, because it erases nothing. In the other two the old OS
    // is already gone when the new one turns out to be unusable.
    const Case cases[] = {
        {"nothing erased, nothing sent", false, false, 0, true},
        {"transfer closed with a wrong checksum", true, false, 1, false},
        {"whole transfer of a container that does not validate", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartInUpdateMode();
        auto host = Connect();
        ASSERT_TRUE(host);
        if (c.send) {
            Bytes container = SmallContainer(140, 12);
            // The byte is changed before any checksum is taken, so the transfer itself closes
            // correctly and the damage comes to light only when the image is validated.
            if (c.corruptHeader)
                container[32 + 100] ^= 0x55;
            // This transfer is written out request by request so that its end request can carry a
            // wrong sum. The results of begin and data are not checked on their own: had the
            // transfer not been open and complete, the end request would get RESULT_OUT_OF_ORDER
            // or RESULT_LENGTH instead of RESULT_CHECKSUM.
            if (c.addToSum) {
                IT::CReqErase erase(host->IT());
                ASSERT_TRUE(host->Ask<IT::CAckErase>(erase));
                IT::CReqXfrBegin begin(host->IT());
                begin.address = S;
                begin.length = uint32_t(container.size());
                ASSERT_TRUE(host->Ask<IT::CAckXfrBegin>(begin));
                IT::CReqXfrData data(host->IT());
                data.length = begin.length;
                data.data = container.data();
                ASSERT_TRUE(host->Ask<IT::CAckXfrData>(data));
                IT::CReqXfrEnd end(host->IT());
                end.checksum = uint16_t(Checksum16(container.data(), container.size(), 0) + c.addToSum);
                const auto ack = host->Ask<IT::CAckXfrEnd>(end);
                ASSERT_TRUE(ack);
                EXPECT_EQ(ack->result, RESULT_CHECKSUM);
            } else {
                const auto outcome = HostHarness::RunTransfer(*host, container, 0xC000, false);
                EXPECT_TRUE(outcome.ok) << outcome.failure;
            }
        }
        const std::string path = Reboot(*host, 0);
        const auto caps = HostHarness::QueryCapabilities(path);
        EXPECT_EQ(caps.imageKind, c.backInOs ? 0 : 4);
        EXPECT_EQ(caps.osVersion, c.backInOs ? 130 : 0xFFFF);
        EXPECT_EQ(instrument->Status().osInstalled, c.backInOs);
        // The connection is dropped before the instrument behind it, and both before the next row
        // starts a new one.
        host.reset();
        instrument.reset();
    }
}

TEST_F(Restart, FirstEraseLeavesNoOsToReportOrToStartFrom)
{
    auto config = Config();
    // The state file lets the test read back what was stored while the instrument is still
    // running.
    config.stateFile = bus.Folder() + "/state";
    config.startInUpdateMode = true;
    Start(config);
    auto host = Connect();
    ASSERT_TRUE(host);
    auto reply = VersionSpec(*host, 0);
    ASSERT_TRUE(reply);
    // The kind must be 0 before the erase, or the 3 expected afterwards would not prove a change.
    ASSERT_EQ(reply->kind, 0u);
    IT::CReqErase erase(host->IT());
    const auto ack = host->Ask<IT::CAckErase>(erase);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, RESULT_OK);
    reply = VersionSpec(*host, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, 3u) << "the OS it ran is gone";
    EXPECT_FALSE(instrument->Status().osInstalled);
    EXPECT_FALSE(LoadState(config.stateFile).state.installed) << "kept at once: after a loss of power "
                                                                 "there is no OS to start";
}

TEST_F(Restart, OsDoesNotSpeakImageTransferOrDisplay)
{
    Start(Config());
    auto host = Connect();
    ASSERT_TRUE(host);
    IT::CQryInfo query(host->IT());
    // A result of 0 means only that the request was sent. Whether it is answered shows in the
    // version query below.
    ASSERT_EQ(host->Send(query), 0u);
    UI::CQryInfo display(host->UI());
    ASSERT_EQ(host->Send(display), 0u);
    // Answers keep their order: the version reply coming first shows the others were dropped.
    EXPECT_EQ(RunningKind(*host), 0u);
}

// Frames a host should never send are dropped without an answer.
TEST_F(Restart, DropsMalformedFramesAndKeepsAnswering)
{
    auto config = Config();
    config.startInUpdateMode = true;
    // Kept small so that the 4978-byte payload below exceeds it even before any framing is added.
    config.bufferSize = 4096;
    Start(config);
    auto host = Connect();
    ASSERT_TRUE(host);

    // Takes the frame by value, so the caller's copy stays as it was. Resealing makes the CRC
    // right again; otherwise each frame would be dropped for its CRC and the damage under test
    // would never be looked at.
    auto fixCrc = [](Bytes frame) {
        Holt::Port::ResealUsbFrame(frame);
        return frame;
    };
    Ctrl::CQryVersion version(host->Ctrl());
    const Bytes good = Encode(version);
    IT::CReqErase erase(host->IT());
    const Bytes eraseFrame = Encode(erase);
    const Bytes payload(5000 - 22, 0xAB);
    IT::CReqXfrData big(host->IT());
    big.length = uint32_t(payload.size());
    big.data = payload.data();

    struct Case
    {
        const char* what;
        Bytes frame;
    };
    std::vector<Case> cases;
    // The one full-length frame altered without resealing, because here the CRC is the damage.
    Bytes crc = good;
    crc.back() ^= 1;
    cases.push_back({"wrong CRC", crc});
    Bytes length = good;
    length[3] += 1;
    cases.push_back({"length field off by one", fixCrc(length)});
    cases.push_back({"shorter than a header", Bytes(good.begin(), good.begin() + 10)});
    Bytes protocol = good;
    protocol[7] = 12;
    cases.push_back({"protocol the instrument does not speak", fixCrc(protocol)});
    Bytes foreignVersion = eraseFrame;
    foreignVersion[11] = 3;
    cases.push_back({"image transfer of version 3", fixCrc(foreignVersion)});
    Bytes shortErase(eraseFrame.begin(), eraseFrame.end() - 4);
    // The length byte must match the shortened frame, or it would be dropped for its length like
    // the case above and not for the absent block number. A single byte is enough only while the
    // frame stays below 256 bytes.
    shortErase[3] = uint8_t(shortErase.size());
    cases.push_back({"erase request without its block number", fixCrc(shortErase)});
    Bytes unknownMessage = good;
    unknownMessage[15] = 1; // CRpyVersion, an answer
    cases.push_back({"an answer sent to the instrument", fixCrc(unknownMessage)});
    cases.push_back({"frame larger than the receive buffer", Encode(big)});
    cases.push_back({"empty transfer", Bytes{}});

    for (const Case& c : cases) {
        EXPECT_EQ(host->Write(c.frame), 0u) << c.what;
        // The version query doubles as a probe: an acknowledgement of a malformed erase frame
        // would arrive ahead of the version reply and fail the assertion.
        const auto reply = host->Ask<Ctrl::CRpyVersion>(version);
        ASSERT_TRUE(reply) << c.what << ": something else came first";
        EXPECT_EQ(reply->imageKind, 4u);
    }
    // Nothing reached the memory.
    EXPECT_EQ(instrument->Status().erasedBlocks, 0u);
}

} // namespace
} // namespace VirtualOrbitTest
