/*
 * Packs and unpacks the bus's hello and setup packets, builds and checks the text of node names,
 * and makes the sockets on which host and device meet. A device gets its listening socket from
 * ListenNode, which uses ConnectNode to find out whether the node is already served; a host
 * reaches the same node through ConnectNode. The sockets are SOCK_SEQPACKET, which keeps packet
 * boundaries, so DecodeHello can judge a packet by its exact size. The socket calls report failure
 * as -1 with errno set, hence the saving of errno around each clean-up.
 */
#include "platform/linux/BusProtocol.h"
#include "platform/linux/BusFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace VUsb {

// The text's length travels in one byte, so identification is cut to 255 bytes. Nine fixed bytes
// precede it: an 8-character text gives a 17-byte packet with out[8] = 8.
std::vector<uint8_t> EncodeHelloGranted(const Hello& hello)
{
    const std::size_t idLength = std::min<std::size_t>(hello.identification.size(), 255);
    std::vector<uint8_t> out(9 + idLength);
    out[0] = kHello;
    out[1] = kHelloGranted;
    Put16(&out[2], hello.interfaceNumber);
    out[4] = hello.manufacturerIndex;
    out[5] = hello.productIndex;
    out[6] = hello.thirdIndex;
    out[7] = hello.kindIndex;
    out[8] = uint8_t(idLength);
    std::memcpy(out.data() + 9, hello.identification.data(), idLength);
    return out;
}

std::vector<uint8_t> EncodeHelloBusy()
{
    return {kHello, kHelloBusy};
}

// Accepts exact sizes only: 2 bytes for busy, 9 plus the text length for granted. A short packet,
// trailing bytes or an unknown status give nullopt.
std::optional<HelloPacket> DecodeHello(const uint8_t* p, std::size_t size)
{
    if (size < 2 || p[0] != kHello)
        return std::nullopt;
    HelloPacket out;
    out.status = p[1];
    if (out.status == kHelloBusy)
        return size == 2 ? std::optional<HelloPacket>(out) : std::nullopt;
    // The test for size < 9 must stand before the one that reads p[8], or a short packet would be
    // read past its end.
    if (out.status != kHelloGranted || size < 9 || size != 9 + std::size_t(p[8]))
        return std::nullopt;
    out.hello.interfaceNumber = Get16(p + 2);
    out.hello.manufacturerIndex = p[4];
    out.hello.productIndex = p[5];
    out.hello.thirdIndex = p[6];
    out.hello.kindIndex = p[7];
    out.hello.identification.assign(reinterpret_cast<const char*>(p + 9), p[8]);
    return out;
}

void EncodeSetup(const SetupPacket& s, uint8_t out[kSetupSize])
{
    out[0] = s.requestType;
    out[1] = s.request;
    Put16(out + 2, s.value);
    Put16(out + 4, s.index);
    Put16(out + 6, s.length);
}

SetupPacket DecodeSetup(const uint8_t in[kSetupSize])
{
    return {in[0], in[1], Get16(in + 2), Get16(in + 4), Get16(in + 6)};
}

namespace {

// Upper case only, to match the %X that ClassText writes; a node name with lower-case digits is
// not recognised.
bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Fills a socket address; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the terminating zero needs the last byte.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// What a bus socket's send buffer holds at least: two of the largest packets.
constexpr int kSendRoom = int(2 * (kMaxPacket + 1));

int NewSocket()
{
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

int ConnectTo(int fd, const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

// Only ever raises the buffer: a socket that already has kSendRoom or more is left alone.
void MakeSendRoom(int socket)
{
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size >= kSendRoom)
        return;
    size = kSendRoom;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::string ClassText(const GUID& g)
{
    // 38 characters and the terminating zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool IsClassText(std::string_view t)
{
    // Positions count the opening brace: 8 digits fill 1 to 8, so the first dash is at 9, and
    // groups of 4 put the next ones at 14, 19 and 24.
    static constexpr int kDashes[] = {9, 14, 19, 24};
    if (t.size() != 38 || t.front() != '{' || t.back() != '}')
        return false;
    for (int i = 1; i < 37; ++i) {
        const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        if (dash ? t[i] != '-' : !IsHex(t[i]))
            return false;
    }
    return true;
}

// The slash is not among the allowed characters, so a name that passes stays a single entry of the
// folder.
bool IsInstanceText(std::string_view t)
{
    if (t.empty() || t.size() > 64)
        return false;
    for (char c : t) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A node name is the 38-character class, '#' and an instance of 1 to 64 characters, hence at least
// 40. The result is a view into name and is valid only as long as that text.
std::optional<std::string_view> NodeClass(std::string_view name)
{
    if (name.size() < 40 || name[38] != '#')
        return std::nullopt;
    const std::string_view cls = name.substr(0, 38);
    if (!IsClassText(cls) || !IsInstanceText(name.substr(39)))
        return std::nullopt;
    return cls;
}

// Returns a connected, blocking socket that the caller closes. EAGAIN means that a listener exists
// but its queue is full, which ListenNode relies on.
int ConnectNode(const std::string& path)
{
    // A socket of the Unix domain connects at once or fails with EAGAIN: it never waits.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (path.size() < sizeof(sockaddr_un::sun_path)) {
        rc = ConnectTo(fd, path);
    } else {
        // Too long for a socket address: reach the node through a descriptor of its own.
        const int node = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (node < 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        // The link under /proc leads to the node that the descriptor holds, so node must stay open
        // until the connect has returned.
        rc = ConnectTo(fd, "/proc/self/fd/" + std::to_string(node));
        const int e = errno;
        ::close(node);
        errno = e;
    }
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    MakeSendRoom(fd);
    return fd;
}

// Returns a listening socket that the caller closes. EADDRINUSE means another listener serves the
// node; when the folder is refused, folderFault gets the words.
int ListenNode(const std::string& folder, const std::string& name, std::string* folderFault)
{
    const int dir = OpenBusFolder(folder, folderFault);
    if (dir < 0)
        return -1;
    const std::string path = folder + "/" + name;
    // A node that nobody listens on is left over from a device that died: replace it.
    const int probe = ConnectNode(path);
    // A full queue also proves a live listener, so EAGAIN counts as in use.
    if (probe >= 0 || errno == EAGAIN) {
        if (probe >= 0)
            ::close(probe);
        ::close(dir);
        errno = EADDRINUSE;
        return -1;
    }
    // errno is still the one ConnectNode left, so no call may come between. Only a refused
    // connection removes the node; a missing one (ENOENT) needs no removal.
    if (errno == ECONNREFUSED)
        ::unlinkat(dir, name.c_str(), 0);

    const int fd = NewSocket();
    if (fd < 0) {
        const int e = errno;
        ::close(dir);
        errno = e;
        return -1;
    }
    auto fail = [&] {
        const int e = errno;
        ::close(fd);
        ::close(dir);
        errno = e;
        return -1;
    };
    // Bind under a temporary name, listen, and only then move the node into
    // place, so that a host that sees the node can always connect to it. The
    // socket is found by inode, so the rename keeps it; the short path through
    // the folder's descriptor also serves folders too long for a socket address.
    const std::string viaDir = "/proc/self/fd/" + std::to_string(dir) + "/";
    char temp[48];
    // The process id and descriptor keep simultaneous binders apart, and the leading dot makes
    // NodeClass reject the name while the socket is not yet listening.
    std::snprintf(temp, sizeof temp, ".bind-%d-%d", int(::getpid()), fd);
    ::unlinkat(dir, temp, 0);
    sockaddr_un address;
    if (!MakeAddress(viaDir + temp, address) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail();
    if (::listen(fd, 16) != 0 || ::renameat(dir, temp, dir, name.c_str()) != 0) {
        // The unlink may change errno, so the error of listen or renameat is put back before fail
        // reads it.
        const int e = errno;
        ::unlinkat(dir, temp, 0);
        errno = e;
        return fail();
    }
    ::close(dir);
    return fd;
}

} // namespace VUsb
