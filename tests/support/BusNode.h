#pragma once
// A device node planted on a bus folder by hand, as a peer plugs in: a listening socket of the
// bus's kind, bound at its path. Nobody answers on it; tests use it where a node's presence is
// what counts.

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The listening socket's descriptor (close it to pull the node's cable), or -1.
inline int ListeningNode(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int node = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (node < 0)
        return -1;
    if (::bind(node, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(node, 4) != 0) {
        ::close(node);
        return -1;
    }
    return node;
}
