// Writes the embedded serialized FileDescriptorProto to standard output, for the check that
// decodes it with an independent protobuf implementation.
#include <cstdio>

#include "pyx/schema/PyxCommSchema.h"

int main() {
  const auto bytes = pyx::proto::PyxCommFileDescriptor();
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
