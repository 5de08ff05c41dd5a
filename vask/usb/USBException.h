#pragma once

#include <exception>

#include "vask/usb/USBResult.h"

namespace Vask::USB {

// Thrown by the transport's operations on the GUI thread when they fail; carries
// the result. The standard message is left as it is: the words come from
// ResultText.
class XUSBException : public std::exception
{
public:
    explicit XUSBException(const CUSBResult& result) : m_result(result) { }

    const CUSBResult& GetResult() const { return m_result; }

private:
    CUSBResult m_result;
};

} // namespace Vask::USB
