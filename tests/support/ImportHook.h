#pragma once
// Windows only: tests that must see or fail a system call. The program calls the system
// through its import table, one entry per function; a hook points the entry at a replacement
// for its lifetime, so every call in this executable goes there, and keeps the original.
// Name the entry by its import symbol:
//
//     ORBIT_IMPORT_ENTRY(DeviceIoControl, 32)   // the entry of DeviceIoControl (32 bytes of
//                                               // arguments on 32-bit Windows), at namespace scope
//     CImportHook hook(&ImportEntry_DeviceIoControl, &MyDeviceIoControl);

#include "platform/Windows.h"

#ifdef _WIN32

#ifdef _WIN64
// One calling convention, so the symbol carries no decoration.
#define ORBIT_IMPORT_ENTRY(name, argumentBytes)                                                              \
    extern "C" decltype(&::name) ImportEntry_##name __asm__("__imp_" #name);
#else
// stdcall: a leading underscore, and the size of the arguments after an at sign.
#define ORBIT_IMPORT_ENTRY(name, argumentBytes)                                                              \
    extern "C" decltype(&::name) ImportEntry_##name __asm__("__imp__" #name "@" #argumentBytes);
#endif

template <typename Function> class CImportHook
{
public:
    CImportHook(Function* entry, Function replacement) : m_entry(entry), m_original(*entry)
    {
        Write(replacement);
    }
    ~CImportHook() { Write(m_original); }
    CImportHook(const CImportHook&) = delete;
    CImportHook& operator=(const CImportHook&) = delete;

    Function Original() const { return m_original; }

private:
    void Write(Function value)
    {
        DWORD was = 0;
        VirtualProtect(m_entry, sizeof *m_entry, PAGE_READWRITE, &was);
        *m_entry = value;
        VirtualProtect(m_entry, sizeof *m_entry, was, &was);
    }

    Function* m_entry;
    Function m_original;
};

#endif
