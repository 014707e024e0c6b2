#pragma once

// Conversions between the kit's values and the wire's value views.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pyx/nt/Value.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"

namespace wpi::nt::net {

// A value as a wire view. String arrays need views of their elements: those go to `scratch`,
// which must outlive the view (as must the value).
pyx::nt::wire::WireValue ToWire(const Value& value, std::vector<std::string_view>& scratch);

// A received wire value as a value of the kit (times left at 0). Returns an invalid value when
// the wire type is not the one that carries `typeStr`.
Value FromWire(const pyx::nt::wire::WireValue& wire, std::string_view typeStr);

// About what the value's payload takes in memory, which for arrays of small elements is
// several times its encoded size.
size_t ValueFootprint(const Value& value);

// At least what AppendValueMessage writes for the value: every header and number in its
// widest MessagePack form.
size_t ValueMessageBound(const Value& value);

// Appends [id, timestamp, type, value]; false when it cannot be encoded.
bool AppendValueMessage(pyx::util::ByteBuffer& out, int64_t id, uint64_t timestamp,
                        const Value& value, std::vector<std::string_view>& scratch);

}  // namespace wpi::nt::net
