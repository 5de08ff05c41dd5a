#pragma once
// Bus folders that every peer of the bus must refuse, each with the words that refuse it, made
// inside a private temporary folder of their own and removed with it:
//
//   INSTANTIATE_TEST_SUITE_P(Unsafe, MyTest, testing::ValuesIn(kUnsafeBusFolders), UnsafeCaseName);
//   CUnsafeBusFolder folder(GetParam());
//   if (!folder.Made()) GTEST_SKIP() << folder.Why();
//   ... give folder.Path() to a peer; it must answer folder.Words() and use nothing in it
//
// A folder of another user can only be made by root (chown); elsewhere that case is not made.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/BusNode.h"

enum class EUnsafe
{
    OtherOwner,    // a private folder of another user
    SymbolicLink,  // a link to a private folder of ours
    GroupWritable, // ours, but its group may write to it
    OthersWritable,
    NotAFolder, // a plain file
};

struct CUnsafeCase
{
    EUnsafe kind;
    const char* name; // for test names
    const char* what;
    const char* fault; // the end of the words: "the bus folder <path> <fault>"
};

// The user that owns the folder of another user: "nobody" on most systems.
inline constexpr uid_t kOtherUser = 65534;

inline const CUnsafeCase kUnsafeBusFolders[] = {
    {EUnsafe::OtherOwner, "OtherOwner", "a folder of another user", "is owned by user 65534"},
    {EUnsafe::SymbolicLink, "SymbolicLink", "a symbolic link to a good folder", "is a symbolic link"},
    {EUnsafe::GroupWritable, "GroupWritable", "a folder its group may write to",
     "may be written by its group"},
    {EUnsafe::OthersWritable, "OthersWritable", "a folder others may write to", "may be written by others"},
    {EUnsafe::NotAFolder, "NotAFolder", "a plain file", "is not a folder"},
};

inline const CUnsafeCase& UnsafeCase(EUnsafe kind)
{
    for (const CUnsafeCase& c : kUnsafeBusFolders)
        if (c.kind == kind)
            return c;
    return kUnsafeBusFolders[0];
}

// Prints a case as what it is, not as its bytes.
inline void PrintTo(const CUnsafeCase& c, std::ostream* out)
{
    *out << c.what;
}

// Names the cases of a parameterised test.
inline std::string UnsafeCaseName(const testing::TestParamInfo<CUnsafeCase>& info)
{
    return info.param.name;
}

class CUnsafeBusFolder
{
public:
    explicit CUnsafeBusFolder(const CUnsafeCase& c) : m_case(c)
    {
        char pattern[] = "/tmp/orbit-unsafe-XXXXXX";
        if (!::mkdtemp(pattern)) {
            Check(false);
            return;
        }
        m_root = pattern;
        m_path = m_root + "/bus";
        Make();
    }
    ~CUnsafeBusFolder()
    {
        for (const int node : m_nodes)
            ::close(node);
        std::error_code ignored;
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ignored);
    }
    CUnsafeBusFolder(const CUnsafeBusFolder&) = delete;
    CUnsafeBusFolder& operator=(const CUnsafeBusFolder&) = delete;

    // False when this case cannot be made here; Why() tells why.
    bool Made() const { return m_why.empty(); }
    const std::string& Why() const { return m_why; }
    // The bus folder to give to a peer. A node bound at Path() + "/" + name is planted in it
    // (through the link, for the symbolic link); not for the plain file.
    const std::string& Path() const { return m_path; }
    bool HoldsNodes() const { return m_case.kind != EUnsafe::NotAFolder; }
    std::string Words() const { return "the bus folder " + m_path + " " + m_case.fault; }

    // Plants a device node `name` as another user would: a listening socket, bound by hand.
    bool Plant(const std::string& name)
    {
        const int node = ListeningNode(m_path + "/" + name);
        if (node < 0)
            return false;
        m_nodes.push_back(node);
        return true;
    }
    // Whether anyone connected to a planted node (takes the connections).
    bool AnyoneConnected() const
    {
        bool connected = false;
        for (const int node : m_nodes) {
            for (int peer; (peer = ::accept4(node, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                ::close(peer);
                connected = true;
            }
        }
        return connected;
    }

private:
    void Make()
    {
        switch (m_case.kind) {
        case EUnsafe::OtherOwner:
            if (::getuid() != 0) {
                m_why = "only root can make a folder of another user";
                return;
            }
            Check(::mkdir(m_path.c_str(), 0700) == 0 && ::chown(m_path.c_str(), kOtherUser, kOtherUser) == 0);
            return;
        case EUnsafe::SymbolicLink:
            Check(::mkdir((m_root + "/good").c_str(), 0700) == 0 && ::symlink("good", m_path.c_str()) == 0);
            return;
        case EUnsafe::GroupWritable:
            Check(::mkdir(m_path.c_str(), 0700) == 0 && ::chmod(m_path.c_str(), 0770) == 0);
            return;
        case EUnsafe::OthersWritable:
            Check(::mkdir(m_path.c_str(), 0700) == 0 && ::chmod(m_path.c_str(), 0703) == 0);
            return;
        case EUnsafe::NotAFolder:
            Check(::mknod(m_path.c_str(), S_IFREG | 0600, 0) == 0);
            return;
        }
    }
    void Check(bool made)
    {
        if (!made)
            m_why = std::string("cannot make ") + m_case.what + ": " + std::strerror(errno);
    }

    const CUnsafeCase m_case;
    std::string m_root;
    std::string m_path;
    std::string m_why;
    std::vector<int> m_nodes;
};
