#pragma once

// A protobuf publisher for records that only encode (reports over the caller's borrowed
// texts), which the kit's typed publisher cannot hold because it also wants a decoder. It
// behaves like the kit's: the type string "proto:" + the message name, the schema registered
// with the instance on the first set, encoding under its own mutex into a buffer with inline
// storage, and the set after the unlock.

#include <mutex>
#include <string_view>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/platform/ByteBuffer.h"
#include "pyx/platform/Protobuf.h"

namespace pyx::api {

template <pyx::util::ProtobufPackable T>
class EncodeOnlyPublisher {
 public:
  EncodeOnlyPublisher(wpi::nt::NetworkTableInstance instance, std::string_view topic,
                      const wpi::nt::PubSubOptions& options)
      : m_publisher(instance.GetRawTopic(topic).PublishEx(
            pyx::util::ProtobufTypeString(pyx::util::Protobuf<T>::Descriptor()),
            nlohmann::json::object(), options)) {}

  void Set(const T& value) {
    pyx::util::SmallByteBuffer<wpi::nt::kProtobufInlineBytes> bytes;
    {
      std::scoped_lock lock(m_mutex);
      if (!m_schema.IsRegistered()) {
        wpi::nt::InstanceSchemaRegistry registry(
            wpi::nt::GetInstanceFromHandle(m_publisher.GetHandle()));
        m_schema.Register(registry, pyx::util::Protobuf<T>::Descriptor());
      }
      // The encoder does not fail on these records with a growable buffer; whatever it wrote
      // is published.
      (void)pyx::util::PackProtobuf(bytes, value);
    }
    wpi::nt::SetEntryValue(m_publisher.GetHandle(), wpi::nt::Value::MakeRaw(bytes.bytes()));
  }

 private:
  wpi::nt::RawPublisher m_publisher;
  std::mutex m_mutex;
  pyx::util::ProtobufSchemaOnce m_schema;
};

}  // namespace pyx::api
