#pragma once

// The NetworkTables kit's basic vocabulary: handles, type codes and type strings, listener
// event flags and publish/subscribe options.

#include <cstdint>
#include <string_view>

namespace wpi::nt {

class Value;

// Every kit object is named by a 32-bit handle; 0 names nothing. Handles of destroyed objects
// (and of destroyed instances) name nothing either: every operation on them is a no-op.
using NT_Handle = uint32_t;
using NT_Inst = NT_Handle;
using NT_Topic = NT_Handle;
using NT_Publisher = NT_Handle;
using NT_Subscriber = NT_Handle;
using NT_MultiSubscriber = NT_Handle;
using NT_Listener = NT_Handle;

// The kit's numeric type codes (not the wire's).
enum NT_Type : uint32_t {
  NT_UNASSIGNED = 0,
  NT_BOOLEAN = 0x1,
  NT_DOUBLE = 0x2,
  NT_STRING = 0x4,
  NT_RAW = 0x8,
  NT_BOOLEAN_ARRAY = 0x10,
  NT_DOUBLE_ARRAY = 0x20,
  NT_STRING_ARRAY = 0x40,
  NT_RPC = 0x80,
  NT_INTEGER = 0x100,
  NT_FLOAT = 0x200,
  NT_INTEGER_ARRAY = 0x400,
  NT_FLOAT_ARRAY = 0x800,
};

// The type string that goes with a plain type code ("boolean", "double", "int", ...); empty
// for NT_UNASSIGNED.
std::string_view TypeToString(NT_Type type) noexcept;
// The type code that carries a type string: "json" travels as a string, and every type
// string the kit does not know ("proto:...", "struct:...", "msgpack", ...) as raw bytes.
// The empty string is NT_UNASSIGNED.
NT_Type StringToType(std::string_view typeString) noexcept;

// Listener event kinds; a listener's mask is an OR of these.
struct EventFlags {
  static constexpr unsigned kNone = 0x00;
  // Events for what already exists when the listener is added (topics, current values).
  static constexpr unsigned kImmediate = 0x01;
  static constexpr unsigned kConnected = 0x02;
  static constexpr unsigned kDisconnected = 0x04;
  static constexpr unsigned kConnection = kConnected | kDisconnected;
  static constexpr unsigned kPublish = 0x08;
  static constexpr unsigned kUnpublish = 0x10;
  static constexpr unsigned kProperties = 0x20;
  static constexpr unsigned kTopic = kPublish | kUnpublish | kProperties;
  static constexpr unsigned kValueRemote = 0x40;
  static constexpr unsigned kValueLocal = 0x80;
  static constexpr unsigned kValueAll = kValueRemote | kValueLocal;
  static constexpr unsigned kTimeSync = 0x100;
};

// Seconds between the periodic sends of a subscription or publication.
inline constexpr double kDefaultPeriodicSeconds = 0.1;

// Options of a publisher or a subscriber (each side reads the fields that concern it).
struct PubSubOptions {
  double periodic = kDefaultPeriodicSeconds;  // update period, seconds
  bool sendAll = false;         // send every value change, not only the latest per period
  bool keepDuplicates = false;  // publisher: a value equal to the last one is still sent
  bool excludeSelf = false;     // subscriber: this instance's own value changes are not delivered
  bool prefixMatch = false;     // subscription names are prefixes (multi-subscriptions always)
  bool topicsOnly = false;      // subscriber: announcements only, no values
  // Publisher that sends every value: a client whose server does not take values as fast as
  // they are set drops whole values beyond its bound (kMaxUnsentValueBytes of the client); the
  // others keep their order, and what this function makes of the count of each run of dropped
  // values goes in the run's place. It runs on the client's thread and must not call the kit.
  // Null, or a value of another type: the run is only counted in a diagnostic line.
  Value (*dropNotice)(uint64_t dropped) = nullptr;
};

}  // namespace wpi::nt
