#pragma once

// The process-wide table of NetworkTables instances, by handle.

#include <memory>

#include "Storage.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NtTypes.h"

namespace wpi::nt::detail {

// 0 when every slot is in use.
NT_Inst CreateInstance();
void DestroyInstance(NT_Inst inst);
// The instance that a handle of any kind belongs to; null for 0, a stale handle or a
// destroyed instance. The caller's reference keeps the storage alive for its call.
std::shared_ptr<InstanceStorage> LookupInstance(NT_Handle handle);

net::NetworkBackend* CurrentNetworkBackend() noexcept;

}  // namespace wpi::nt::detail
