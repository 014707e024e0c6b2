#pragma once

#include <cstdint>

namespace pyx {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as used by iSCSI and by the version 2
// driver-station headers. `previous` is complemented on entry and the result on exit, so a
// CRC can be continued over several ranges; pass 0 for the standard CRC of one range
// ("123456789" gives 0xE3069283, an empty range 0).
uint32_t Crc32c(const uint8_t* data, uint32_t length, uint32_t previous) noexcept;

// The two implementations behind Crc32c, exposed so that tests and benchmarks can compare
// them. Crc32cHardware must only be called when Crc32cHardwareAvailable() is true.
uint32_t Crc32cPortable(const uint8_t* data, uint32_t length, uint32_t previous) noexcept;
uint32_t Crc32cHardware(const uint8_t* data, uint32_t length, uint32_t previous) noexcept;
bool Crc32cHardwareAvailable() noexcept;

}  // namespace pyx
