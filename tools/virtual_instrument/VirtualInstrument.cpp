/*
 * Simulates an instrument whose bus handlers and timer thread share one locked state. A bulk-out
 * transfer goes from OnBulkOut to the request desk, and Finish turns the resulting plan into
 * answers, a reboot or a cable pull. What can't go out at once waits in the outbox, which Pump
 * empties on the timer thread. Events, display changes and tapped frames collect under the lock
 * and reach the callbacks when a CSection ends. Calls that take the device off the bus or back
 * onto it are made with the lock released. Start has to come before Plug, and Stop is final.
 */
#include "tools/virtual_instrument/VirtualInstrument.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "holt/protocol/ctrl/ImageKind.h"
#include "platform/DriverInterface.h"
#include "platform/linux/BusFolder.h"
#include "platform/linux/BusProtocol.h"
#include "tools/emulated_usb/EmulatedUsbDevice.h"
#include "tools/virtual_device/VirtualDevice.h"
#include "tools/virtual_instrument/Installer.h"
#include "tools/virtual_instrument/InstrumentState.h"
#include "tools/virtual_instrument/Reboots.h"
#include "tools/virtual_instrument/RequestDesk.h"
#include "tools/virtual_instrument/UsbIdentity.h"

namespace VirtualOrbit {

namespace Ctrl = Holt::Protocol::Ctrl;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// The status usbfs gives the URBs in flight at an unplug.
int UnplugStatus(EUnplugEnd end)
{
    // Flushed leaves the switch instead of returning, so it shares -ESHUTDOWN with any value that
    // matches no case.
    switch (end) {
    case EUnplugEnd::TransactionError:
        return -EPROTO;
    case EUnplugEnd::NoResponse:
        return -ETIME;
    case EUnplugEnd::Flushed:
        break;
    }
    return -ESHUTDOWN;
}

} // namespace

struct CVirtualInstrument::Impl
{
    // A frame, a reboot or a notice waiting for its time on the timer thread.
    struct COutgoing
    {
        // Pump looks only at the front entry, so an entry whose time has come still waits for
        // those ahead of it.
        Clock::time_point due;
        // The value of Impl::epoch when the entry was queued; Pump drops an entry whose number is
        // no longer the current one.
        uint64_t epoch;
        Bytes frame;
        // Pump tests backNotice first, then this, and sends `frame` only when neither is set, so
        // an entry must carry just one of the three.
        std::optional<uint8_t> rebootMode;
        std::string backNotice; // said once the node is back on the bus
        int looks = 0;          // times the notice found the node still away
    };

    // Holds the lock; on leaving it hands the collected events and display changes to the
    // callbacks with the lock released, and wakes the waiters.
    class CSection
    {
    public:
        explicit CSection(Impl& impl) : m(impl), lock(impl.mu) { }
        ~CSection();

    private:
        Impl& m;
        std::unique_lock<std::mutex> lock;
    };

    // Members are built in the order of their declaration: config takes the parameter first, then
    // state reads the filled member, then desk gets state. Moving config below them would make
    // both read an object not yet built.
    explicit Impl(CInstrumentConfig c) : config(std::move(c)), state(config), desk(state, config.bufferSize)
    { }

    // Bus handlers, on the device thread (OnBulkOut also from ReceiveBulkOut).
    VUsb::ControlReply OnControl(const VUsb::SetupPacket& setup);
    VUsb::BulkOutReply OnBulkOut(std::span<const uint8_t> transfer);
    void OnHostEvent(VUsb::HostEvent event);

    // The outbox, under the lock.
    void Finish(CRequest& request, std::optional<CLeave>& leave);
    // A fault only USB carries strikes the request's answer; true when the answer is lost.
    bool StrikeUsb(const CRequest& request);
    void Queue(std::vector<Bytes> frames, Milliseconds delay);
    void ForgetInFlight();
    CLeave PrepareReboot(uint8_t mode);
    CLeave PrepareCablePull(uint32_t absenceMs);
    // Forgets what is in flight, then `makeLeave` changes the state for the leave and says it.
    template <class TLeave> CLeave PrepareLeave(TLeave makeLeave);
    void NoticeReturn(const CLeave& leave);
    // Without the lock.
    void Leave(const CLeave& leave);

    void TimerMain();
    void Pump();
    // One bulk-in transfer to the bus and to the tap, under the lock.
    void SendBulkIn(const Bytes& frame);

    CInstrumentConfig config;

    // Guards the state, the desk, the outbox and the flags. It isn't recursive, so a function that
    // opens a CSection must be called without it.
    mutable std::mutex mu;
    mutable std::condition_variable changed; // any change, for WaitUntil
    std::condition_variable timerWake;
    // Held while callbacks run, so they run one at a time and none is replaced in the middle of a
    // call. A callback must therefore not set another callback.
    std::mutex callbackMu;
    std::function<void(EEvent, const std::string&)> eventCallback;
    std::function<void(const CDisplayState&)> displayCallback;
    std::function<void(const Bytes&)> bulkInCallback;
    bool tapBulkIn = false;    // a bulk-in callback is set: keep what goes out for it
    std::vector<Bytes> tapped; // bulk-in transfers not yet handed to it

    // Stays set after Stop and after a failed Plug, which is how Start knows it has run before.
    std::unique_ptr<VUsb::CDeviceSide> device; // from Start on
    // Not owned, and null on the plain bus, where StrikeUsb then does nothing.
    VUsb::CEmulatedUsbDevice* usb = nullptr;   // the same device, when it is on USB
    CInstrumentState state;
    CRequestDesk desk;

    // `stopping` is set by Stop and never cleared. `leaving` spans the time from Pump taking a
    // queued reboot until the device is unplugged; meanwhile control requests stall and bulk-out
    // transfers are accepted but ignored.
    bool stopping = false, leaving = false;
    std::deque<COutgoing> outbox;
    uint64_t epoch = 0; // what is older than the last forgetting is dropped
    bool stalled = false;
    // Only goes up: a host that leaves doesn't lower it, so a changed value proves a new
    // connection.
    int connections = 0; // granted, as far as the device sees them
    int stalledConnection = 0;
    Clock::time_point nextInterrupt{};
    uint16_t interruptSequence = 0;
    std::thread timer;
};

// Takes everything collected while the lock is held, wakes the waiters, and only then unlocks and
// calls out. With the lock gone, a callback can ask for Status, which needs the same mutex.
CVirtualInstrument::Impl::CSection::~CSection()
{
    std::vector<std::pair<EEvent, std::string>> lines = std::move(m.state.events);
    // A moved-from vector is valid but its content is unspecified; the clear makes sure the next
    // section starts with none.
    m.state.events.clear();
    std::optional<CDisplayState> shown;
    if (m.state.displayChanged)
        shown = m.state.display;
    m.state.displayChanged = false;
    std::vector<Bytes> sent = std::move(m.tapped);
    m.tapped.clear();
    m.changed.notify_all();
    lock.unlock();
    if (lines.empty() && !shown && sent.empty())
        return;
    std::lock_guard callbacks(m.callbackMu);
    if (m.eventCallback)
        for (const auto& [kind, line] : lines)
            m.eventCallback(kind, line);
    // The display is copied once at the end, so several changes within one section reach the
    // callback as a single call with the last state.
    if (shown && m.displayCallback)
        m.displayCallback(*shown);
    if (m.bulkInCallback)
        for (const Bytes& frame : sent)
            m.bulkInCallback(frame);
}

// Takes the plain lock instead of a CSection, so an event raised while answering would wait for
// the next section to be handed out.
VUsb::ControlReply CVirtualInstrument::Impl::OnControl(const VUsb::SetupPacket& setup)
{
    std::lock_guard lock(mu);
    if (stopping || leaving)
        return VUsb::ControlReply::Stall();
    return AnswerControlRequest(setup, config, state);
}

VUsb::BulkOutReply CVirtualInstrument::Impl::OnBulkOut(std::span<const uint8_t> transfer)
{
    // Filled by Finish under the lock and acted on after the section has closed, because Leave
    // must run without the lock.
    std::optional<CLeave> leave;
    VUsb::BulkOutReply answer = VUsb::BulkOutReply::Accept();
    {
        CSection section(*this);
        if (stopping || leaving)
            return answer;
        if (stalled) {
            // A stalled pipe stays stalled until the host connects again, where the device sees
            // connections (the bus); on USB, where it cannot, until it leaves the bus.
            if (connections == stalledConnection)
                return VUsb::BulkOutReply::Hold();
            // A host has connected since the stall. If the pipe stalled at connection 1, transfers
            // are held while the count is 1 and taken again once it is 2.
            stalled = false;
        }
        // Start keeps the buffer size within kMaxTransfer, but ReceiveBulkOut may run before Start
        // has checked it, so both limits are tested. A transfer of exactly the buffer size passes.
        if (transfer.size() > config.bufferSize || transfer.size() > VUsb::kMaxTransfer) {
            state.Event("dropped a transfer of " + std::to_string(transfer.size()) +
                        " bytes: larger than the receive buffer");
            return answer;
        }
        std::optional<CRequest> request = desk.Take(transfer);
        if (!request)
            return answer;
        ForgetErasedOs(state, config.stateFile);
        // The request that causes the stall is still carried out below; only the transfers after
        // it are held.
        if (request->plan.bulk.kind == VUsb::BulkOutReply::Kind::Hold) {
            stalled = true;
            stalledConnection = connections;
        }
        Finish(*request, leave);
        // Finish moves the replies out of the request but leaves its plan alone, so the plan can
        // still be read here.
        answer = request->plan.bulk;
        if (answer.status != 0 && usb && state.faults.wedged)
            usb->Halt(VUsb::EEndpoint::BulkOut, true);
    }
    // From the device thread this takes effect once the transfer has been acknowledged.
    if (leave)
        Leave(*leave);
    return answer;
}

// Who holds the instrument is worth a line: a host that keeps it, or lets go, shows there.
void CVirtualInstrument::Impl::OnHostEvent(VUsb::HostEvent event)
{
    CSection section(*this);
    switch (event) {
    case VUsb::HostEvent::Granted:
        // Counting the grant is what ends a stall: OnBulkOut compares this number with the one it
        // stored.
        ++connections;
        state.Event("a host connected");
        break;
    case VUsb::HostEvent::Busy:
        state.Event("a host was turned away: busy");
        break;
    case VUsb::HostEvent::Left:
        state.Event("the host closed its connection");
        break;
    }
}

// Carries out the plan of one request: faults first, then the answer, then the reboot, so that a
// host gets its answer before the instrument goes away. `leave` is set only when the caller must
// take the device off the bus now.
void CVirtualInstrument::Impl::Finish(CRequest& request, std::optional<CLeave>& leave)
{
    const CRequestPlan& plan = request.plan;
    // A cable pull replaces all that follows: the replies and any reboot asked for are dropped
    // with it.
    if (plan.unplugFor) {
        leave = PrepareCablePull(*plan.unplugFor);
        return;
    }
    // Emptied before the next test, so a lost answer isn't reported as withheld as well.
    if (plan.usb && StrikeUsb(request))
        request.replies.clear();
    if (plan.noReply && !request.replies.empty())
        state.Event(request.name + ": reply withheld");
    if (plan.delay.count() > 0)
        state.Event(request.name + ": answered " + std::to_string(plan.delay.count()) + " ms late");
    Queue(AnswerTransfers(plan, std::move(request.replies)), plan.delay);
    if (!request.rebootMode)
        return;
    // With no delay and an empty outbox, Queue has already sent the answer, so the reboot can
    // start now. Otherwise it has to line up behind the frames still waiting.
    if (plan.delay.count() == 0 && outbox.empty()) {
        leave = PrepareReboot(*request.rebootMode);
        return;
    }
    // If the last queued frame is due in 80 ms and this request has no delay, the reboot is set to
    // 80 ms too and, standing behind that frame, follows it.
    Clock::time_point due = Clock::now() + plan.delay;
    if (!outbox.empty())
        due = std::max(due, outbox.back().due);
    outbox.push_back({due, epoch, {}, request.rebootMode, {}, 0});
    timerWake.notify_all();
}

// The caller must have checked that the plan holds a USB fault, as it is read without a test. A
// halted interrupt endpoint returns false because the bulk-in answer still goes out.
bool CVirtualInstrument::Impl::StrikeUsb(const CRequest& request)
{
    if (!usb)
        return false;
    const std::string which = request.name + " #" + std::to_string(request.plan.occurrence);
    switch (*request.plan.usb) {
    case EFaultAction::HaltIn:
        usb->Halt(VUsb::EEndpoint::BulkIn, state.faults.wedged);
        state.Event(which + ": bulk-in endpoint halted");
        return true;
    case EFaultAction::TransactionError:
        usb->EndNextUrb(VUsb::EEndpoint::BulkIn, -EPROTO);
        state.Event(which + ": answer lost to a transaction error");
        return true;
    case EFaultAction::Babble:
        usb->EndNextUrb(VUsb::EEndpoint::BulkIn, -EOVERFLOW);
        state.Event(which + ": answer lost to babble");
        return true;
    case EFaultAction::HaltInterrupt:
        usb->Halt(VUsb::EEndpoint::InterruptIn, state.faults.wedged);
        state.Event(which + ": interrupt endpoint halted");
        return false;
    default:
        return false;
    }
}

// Sends at once only when nothing is waiting and no delay is asked for; otherwise the frames join
// the end of the outbox under one common due time.
void CVirtualInstrument::Impl::Queue(std::vector<Bytes> frames, Milliseconds delay)
{
    if (frames.empty())
        return;
    if (outbox.empty() && delay.count() == 0) {
        for (const Bytes& frame : frames)
            SendBulkIn(frame);
        return;
    }
    // Later answers never overtake earlier ones.
    Clock::time_point due = Clock::now() + delay;
    // With the last entry due at 100 ms, an undelayed answer queued at 40 ms gets 100 ms, not 40.
    if (!outbox.empty())
        due = std::max(due, outbox.back().due);
    for (Bytes& frame : frames)
        outbox.push_back({due, epoch, std::move(frame), std::nullopt, {}, 0});
    timerWake.notify_all();
}

// Whatever was in flight is lost when the instrument leaves the bus: queued answers and
// reboots, an open transfer, a stalled pipe.
void CVirtualInstrument::Impl::ForgetInFlight()
{
    // The number goes up before the leave is made, so Reboot, CablePull and the return notice all
    // get the new one.
    ++epoch;
    outbox.clear();
    state.flash.Abort();
    stalled = false;
}

// The order matters: forgetting clears the outbox, so a return notice queued before it would be
// lost, and the notice's text has to be taken after makeLeave has changed the state.
template <class TLeave> CLeave CVirtualInstrument::Impl::PrepareLeave(TLeave makeLeave)
{
    ForgetInFlight();
    const CLeave leave = makeLeave();
    if (leave.comeBack)
        NoticeReturn(leave);
    return leave;
}

CLeave CVirtualInstrument::Impl::PrepareReboot(uint8_t rebootMode)
{
    // The epoch is read when the lambda runs, after ForgetInFlight has raised it, not when the
    // lambda is made.
    return PrepareLeave([&] { return Reboot(state, config, rebootMode, epoch); });
}

CLeave CVirtualInstrument::Impl::PrepareCablePull(uint32_t absenceMs)
{
    return PrepareLeave([&] { return CablePull(state, config, absenceMs, epoch); });
}

// The text is fixed now, but said only when Pump finds the node plugged in. While the notice waits
// the outbox isn't empty, so new answers line up behind it.
void CVirtualInstrument::Impl::NoticeReturn(const CLeave& leave)
{
    outbox.push_back({Clock::now() + leave.absence,
                      epoch,
                      {},
                      std::nullopt,
                      "back on the bus, " + state.RunningText(),
                      0});
    timerWake.notify_all();
}

void CVirtualInstrument::Impl::Leave(const CLeave& leave)
{
    // Before Start, ReceiveBulkOut can still bring on a reboot: the state changes, but there is no
    // node to move.
    if (!device)
        return;
    if (leave.comeBack)
        device->Replug(leave.absence, leave.instance);
    else
        device->Unplug();
}

// Must run inside a CSection, not under a plain lock, since the section's end is what hands the
// tapped frames on.
void CVirtualInstrument::Impl::SendBulkIn(const Bytes& frame)
{
    if (tapBulkIn)
        tapped.push_back(frame);
    if (device)
        device->SendBulkIn(frame);
}

// Sleeps until the front entry or the next interrupt record is due, or until woken. Pump checks
// the times itself, so an early or spurious wake does no harm.
void CVirtualInstrument::Impl::TimerMain()
{
    std::unique_lock lock(mu);
    while (!stopping) {
        std::optional<Clock::time_point> next;
        if (!outbox.empty())
            next = outbox.front().due;
        // With the front entry due in 50 ms and the next record in 20 ms, the thread wakes after
        // 20.
        if (config.interruptPeriod.count() > 0 && (!next || nextInterrupt < *next))
            next = nextInterrupt;
        if (next)
            timerWake.wait_until(lock, *next);
        else
            timerWake.wait(lock);
        if (stopping)
            break;
        // Pump opens a section of its own on the same mutex, so the lock must be given up around
        // the call.
        lock.unlock();
        Pump();
        lock.lock();
    }
}

void CVirtualInstrument::Impl::Pump()
{
    std::optional<CLeave> leave;
    {
        CSection section(*this);
        // Read once for the whole pass: a notice put back for 2 ms later is then not yet due, and
        // the loop ends instead of spinning on it.
        const auto now = Clock::now();
        while (!stopping && !outbox.empty() && outbox.front().due <= now) {
            COutgoing out = std::move(outbox.front());
            outbox.pop_front();
            if (out.epoch != epoch)
                continue;
            // A notice that finds the node away goes back to the end of the outbox, up to 500
            // times at 2 ms steps, so for about a second at least; after that it is dropped
            // without a line. The device can be used untested because Start creates it before this
            // thread.
            if (!out.backNotice.empty()) {
                // The bus library plugs back in on its own thread: look again shortly.
                if (device->IsPlugged())
                    state.Event(out.backNotice);
                else if (out.looks < 500)
                    outbox.push_back({now + Milliseconds(2),
                                      epoch,
                                      {},
                                      std::nullopt,
                                      std::move(out.backNotice),
                                      out.looks + 1});
                continue;
            }
            if (out.rebootMode) {
                // This also empties the outbox, so answers queued behind the reboot are lost. The
                // loop must stop here, as the leave has to be carried out before anything else
                // goes out.
                leave = PrepareReboot(*out.rebootMode);
                leaving = true;
                break;
            }
            SendBulkIn(out.frame);
        }
        // The next record is counted from now, so missed periods aren't made up. With a period of
        // 100 ms and a wake at 350, one record goes out and the next is due at 450.
        if (config.interruptPeriod.count() > 0 && now >= nextInterrupt) {
            // A status record: its kind, the running firmware and a sequence number.
            std::array<uint8_t, VUsb::kInterruptSize> record{};
            record[0] = 1;
            record[1] = uint8_t(state.mode == EMode::Update ? Ctrl::IMAGE_KIND_UPDATE : Ctrl::IMAGE_KIND_OS);
            // High byte first: number 300 is sent as 1 and 44. After 65535 the count goes on from
            // 0.
            record[2] = uint8_t(interruptSequence >> 8);
            record[3] = uint8_t(interruptSequence);
            ++interruptSequence;
            device->SendInterrupt(record);
            nextInterrupt = now + config.interruptPeriod;
        }
    }
    if (leave) {
        // Off the bus before the instrument answers again, and back only after that: a host
        // that finds the new node must never meet the refusals of the instrument that left.
        if (device)
            device->Unplug();
        {
            CSection section(*this);
            leaving = false;
        }
        // Only now may the node return; `leaving` is already cleared, so the first request on it
        // is answered from the new state.
        Leave(*leave);
    }
}

// ---- public face ------------------------------------------------------------------------

CVirtualInstrument::CVirtualInstrument(CInstrumentConfig config)
    : m(std::make_unique<Impl>(std::move(config)))
{ }

CVirtualInstrument::~CVirtualInstrument()
{
    // Stop returns early when nothing was started. The device is then destroyed by hand because
    // its handlers point into Impl, and members die in reverse order: left to itself, the device
    // would outlive state and desk.
    Stop();
    m->device.reset();
}

// Settings, state file and bus folder are checked before a device is created, so after such a
// refusal Start can be called again. After a failed Plug it can't, because the device then exists.
bool CVirtualInstrument::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const CInstrumentConfig& config = m->config;
    if (m->device)
        return fail("the instrument has been started already");
    if (!VUsb::IsInstanceText(config.serial) || config.serial.size() > 56)
        return fail("the serial number must be 1 to 56 characters of A-Z a-z 0-9 - _ .");
    if (config.bufferSize < 64 || config.bufferSize > VUsb::kMaxTransfer)
        return fail("the buffer size must lie between 64 and " + std::to_string(VUsb::kMaxTransfer));

    COsState os;
    // StartingOs is given the caller's error string itself, so its failure doesn't go through
    // `fail`.
    if (!StartingOs(config, os, error))
        return false;

    const std::string folder = config.busFolder.empty() ? VUsb::BusFolder() : config.busFolder;
    // The folder is opened only to find out whether it can be, and closed again at once.
    if (config.link == ELink::Bus) {
        std::string folderFault;
        const int folderFd = VUsb::OpenBusFolder(folder, &folderFault);
        if (folderFd < 0)
            return fail(folderFault);
        ::close(folderFd);
    }

    {
        std::lock_guard lock(m->mu);
        m->state.os = os;
        // Without an installed OS the instrument starts in update mode, whatever the settings ask
        // for.
        m->state.mode = config.startInUpdateMode || !os.installed ? EMode::Update : EMode::Os;
        m->nextInterrupt = Clock::now() + config.interruptPeriod;
    }
    if (config.link == ELink::EmulatedUsb) {
        auto usb = std::make_unique<VUsb::CEmulatedUsbDevice>(IdentityShape());
        // What the host's kernel did, for the log only: the instrument itself never knows.
        Impl* impl = m.get();
        usb->OnKernelNote([impl](const std::string& note) {
            Impl::CSection section(*impl);
            impl->state.Event("usbfs: " + note);
        });
        usb->EndUrbsAtUnplugWith(UnplugStatus(config.faults.unplugEnd));
        // The plain pointer has to be taken before the move, which leaves `usb` empty.
        m->usb = usb.get();
        m->device = std::move(usb);
    } else {
        auto bus = std::make_unique<VUsb::CVirtualDevice>(VUsb::ClassText(Driver::kGuidGenericControl), config.serial,
                                                          IdentityHello(), folder);
        bus->SetRecording(false);
        m->device = std::move(bus);
    }
    // The busy setting, the handlers and the timer are all in place before Plug, since a host may
    // connect as soon as the node appears.
    m->device->SetHoldBusy(m->state.faults.heldBusy);
    Impl* impl = m.get();
    m->device->OnControl([impl](const VUsb::SetupPacket& setup) { return impl->OnControl(setup); });
    m->device->OnBulkOut([impl](const Bytes& transfer) { return impl->OnBulkOut(transfer); });
    m->device->OnHostEvent([impl](VUsb::HostEvent event) { impl->OnHostEvent(event); });
    m->timer = std::thread([impl] { impl->TimerMain(); });

    std::string plugError;
    if (!m->device->Plug(&plugError)) {
        // Joins the timer thread already running; destroying a std::thread that is still joinable
        // would end the program.
        Stop();
        return fail(plugError);
    }
    // Opened only after Plug has returned, so the handlers, which need the same mutex, aren't kept
    // waiting while the node appears.
    Impl::CSection section(*m);
    m->state.Event("plugged in as " + m->device->Path() + ", " + m->state.RunningText());
    return true;
}

// Sets the flag under the lock, so the timer thread either sees it before it waits or is woken
// from its wait. The join comes after the lock is released, because that thread needs it to
// finish. A second call finds the flag set and returns.
void CVirtualInstrument::Stop()
{
    {
        std::lock_guard lock(m->mu);
        if (!m->device || m->stopping)
            return;
        m->stopping = true;
        m->state.stayingAway = true;
    }
    m->timerWake.notify_all();
    if (m->timer.joinable())
        m->timer.join();
    // After the join, so that Pump can't plug the device back in behind this call.
    m->device->Unplug();
}

CStatus CVirtualInstrument::Status() const
{
    std::lock_guard lock(m->mu);
    const CInstrumentState& state = m->state;
    CStatus s;
    s.mode = state.mode;
    s.osInstalled = state.os.installed;
    s.osVersion = state.os.version;
    s.osBuild = state.os.build;
    s.plugged = m->device && m->device->IsPlugged();
    s.stayingAway = state.stayingAway;
    s.restarts = state.restarts;
    s.path = m->device ? m->device->Path() : std::string();
    s.display = state.display;
    s.erasedBlocks = state.flash.ErasedBlocks();
    s.transferOpen = state.flash.TransferOpen();
    s.received = state.flash.Received();
    s.transferVerified = state.flash.VerifiedImage().has_value();
    s.framesTaken = m->desk.FramesTaken();
    return s;
}

// The condition runs without the lock and is tested at least once, even with a limit of zero.
bool CVirtualInstrument::WaitUntil(const std::function<bool(const CStatus&)>& condition,
                                   Milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition(Status()))
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock lock(m->mu);
        // A change made between the test and this wait sends no further wake-up, so each wait is
        // capped at 5 ms. A limit of 12 ms gives waits of about 5, 5 and 2.
        m->changed.wait_until(lock, std::min(deadline, now + Milliseconds(5)));
    }
}

std::vector<std::string> CVirtualInstrument::Requests() const
{
    std::lock_guard lock(m->mu);
    return m->desk.Requests();
}

std::string CVirtualInstrument::DevicePath() const
{
    std::lock_guard lock(m->mu);
    return m->device ? m->device->Path() : std::string();
}

void CVirtualInstrument::SetFaults(const CFaults& faults)
{
    {
        std::lock_guard lock(m->mu);
        m->state.faults = faults;
    }
    // The device applies the busy setting itself, so a change has to be passed on to it, as Start
    // does.
    if (m->device)
        m->device->SetHoldBusy(faults.heldBusy);
}

void CVirtualInstrument::Unplug()
{
    if (!m->device)
        return;
    {
        Impl::CSection section(*m);
        // Drops queued answers and reboots before the node goes. No return notice is queued, as
        // only a call to Plug brings the instrument back from here.
        m->ForgetInFlight();
        m->state.Event("cable pulled");
    }
    m->device->Unplug();
}

bool CVirtualInstrument::Plug(std::string* error)
{
    if (!m->device) {
        if (error)
            *error = "the instrument has not been started";
        return false;
    }
    // Copied out under the lock, because the device's Plug below is called without it.
    bool stopped;
    {
        std::lock_guard lock(m->mu);
        stopped = m->stopping;
    }
    if (stopped) {
        if (error)
            *error = "the instrument has been stopped";
        return false;
    }
    if (!m->device->Plug(error))
        return false;
    Impl::CSection section(*m);
    // Plugging in by hand also ends an absence that was meant to last, such as one from a
    // no-return fault.
    m->state.stayingAway = false;
    m->state.Event("plugged in as " + m->device->Path());
    return true;
}

bool CVirtualInstrument::SendInterrupt(const std::array<uint8_t, 16>& record)
{
    return m->device && m->device->SendInterrupt(record);
}

void CVirtualInstrument::ReceiveBulkOut(const uint8_t* bytes, std::size_t length)
{
    // The reply is dropped, as there is no host transfer to hold or fail. A stall it causes still
    // counts: later calls are ignored until the pipe is freed.
    m->OnBulkOut(std::span<const uint8_t>(bytes, length));
}

void CVirtualInstrument::OnEvent(std::function<void(EEvent, const std::string&)> callback)
{
    std::lock_guard lock(m->callbackMu);
    m->eventCallback = std::move(callback);
}

void CVirtualInstrument::OnDisplay(std::function<void(const CDisplayState&)> callback)
{
    std::lock_guard lock(m->callbackMu);
    m->displayCallback = std::move(callback);
}

// The flag and the callback belong to different mutexes, taken one after the other and never
// together: a running callback holds callbackMu and may ask for mu, so nesting them the other way
// round could deadlock. The flag is read before the move empties `callback`.
void CVirtualInstrument::OnBulkIn(std::function<void(const std::vector<uint8_t>&)> callback)
{
    {
        std::lock_guard lock(m->mu);
        m->tapBulkIn = bool(callback);
    }
    std::lock_guard lock(m->callbackMu);
    m->bulkInCallback = std::move(callback);
}

} // namespace VirtualOrbit
