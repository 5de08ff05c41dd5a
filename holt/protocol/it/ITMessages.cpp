/*
 * Implements the acknowledgements that carry only a result: one shared encoder and decoder, with
 * the id from the derived class telling them apart.
 */
#include "holt/protocol/it/ITMessages.h"

#include "holt/protocol/it/ITBase.h"

namespace Holt::Protocol::IT {

CAckBase::CAckBase(CITBase* protocol, uint32_t id) : CMsgBase(protocol), m_id(id) { }

uint32_t CAckBase::Encode(CBitBuffer& buffer)
{
    return Port::EncodeFields<Port::SEPTETS_NONE>(*this, buffer, m_id);
}

uint32_t CAckBase::Decode(CBitBuffer& buffer)
{
    return Port::DecodeFields<Port::SEPTETS_NONE>(*this, buffer, m_id);
}

} // namespace Holt::Protocol::IT
