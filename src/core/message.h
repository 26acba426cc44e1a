#pragma once
// The one record of the mesh wire, and the two records it lists.
// JSON keys, their order and the omission rules are part of the protocol:
// phones and other computers read and write exactly this form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"

namespace tandemly {

// A computer of the group as announced to phones.
struct Desktop {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::vector<std::string> Addrs;  // "host:port", best first; written as null when empty

  bool operator==(const Desktop&) const = default;
};

// A connected device, as listed to the user and exchanged between computers.
struct Peer {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Addr;  // "host:port" to dial; empty for phones
  bool Inbound = false;
  std::string Via;  // omitted when empty

  bool operator==(const Peer&) const = default;
};

struct Message {
  std::string Type;
  std::string ID;
  std::string From;
  std::string Name;
  std::string Platform;
  int64_t Time = 0;  // Unix milliseconds
  std::string Text;
  int64_t Port = 0;
  std::vector<Desktop> Desktops;
  std::vector<Peer> Phones;
  std::string Kind;
  std::string Mime;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Size = 0;
  std::string Hash;
  Bytes Thumb;  // JSON: standard padded base64
  Bytes Data;   // never in JSON: the payload of a binary frame
  std::string File;
  std::string Blob;

  bool operator==(const Message&) const = default;
};

Json toJson(const Desktop& d);
Json toJson(const Peer& p);
Json toJson(const Message& m);  // Data is never part of it

// Compact JSON of m without Data, keys in wire order.
std::string messageJson(const Message& m);

// Tolerant reader: unknown keys ignored, missing keys and null give zero
// values; a value of the wrong type or a "thumb" that is not padded base64
// is an error.
Result<Message> parseMessage(std::string_view json);
Result<Message> messageFromJson(const Json& value);

}  // namespace tandemly
