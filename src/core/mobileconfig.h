#pragma once
// The phone certificate profile: an unsigned Apple configuration profile
// that installs the group CA, and the helpers it is made of.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandemly {

// The profile for a CA with common name cn and certificate bytes der.
// Depends on nothing else, so every computer of a group serves the same bytes.
std::string buildMobileconfig(std::string_view cn, std::span<const uint8_t> der);

// Version-4, RFC 4122 variant UUID text made from 16 bytes, upper case.
std::string uuidFromBytes(std::span<const uint8_t, 16> bytes);

// XML character data: the five special characters and tab, line feed and
// carriage return become references.
std::string xmlEscape(std::string_view text);

}  // namespace tandemly
