// IP addresses and prefixes as small values: the engine keys its route
// tables by them and reads them out of every packet, so they are trivially
// copyable, ordered and hashable, and never allocate.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace divi::core::util {

// An IPv4 (4-byte) or IPv6 (16-byte) address, or the invalid zero value. An
// IPv4-mapped IPv6 address stays an IPv6 address.
class Addr {
 public:
  constexpr Addr() = default;
  static Addr From4(std::span<const uint8_t, 4> b) { return Addr(b.data(), 4); }
  static Addr From16(std::span<const uint8_t, 16> b) { return Addr(b.data(), 16); }
  // The same, written in place: the packet path refills pooled records, and
  // building a temporary to copy costs more than the parse itself.
  void Assign4(std::span<const uint8_t, 4> b) {
    len_ = 4;
    std::memcpy(bytes_.data(), b.data(), 4);
    std::memset(bytes_.data() + 4, 0, 12);
  }
  void Assign16(std::span<const uint8_t, 16> b) {
    len_ = 16;
    std::memcpy(bytes_.data(), b.data(), 16);
  }
  // Dotted IPv4 or textual IPv6 (no zone); nullopt when malformed.
  static std::optional<Addr> Parse(std::string_view text);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  int BitLen() const { return len_ * 8; }
  // The address bytes in network order: 4 or 16 of them, none when invalid.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  // "invalid IP" for the zero value.
  std::string ToString() const;

  // IPv4 sorts before IPv6; within a family, by bytes.
  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr&, const Addr&) = default;

 private:
  Addr(const uint8_t* b, uint8_t len) : len_(len) { std::memcpy(bytes_.data(), b, len); }

  uint8_t len_ = 0;
  std::array<uint8_t, 16> bytes_{};  // unused tail bytes stay zero
};

// An address with a prefix length, as written in CIDR notation. The address
// is kept as given: "10.1.2.3/8" is not the same prefix as "10.0.0.0/8".
class Prefix {
 public:
  constexpr Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(addr), bits_(static_cast<int16_t>(bits)) {}
  // "addr/bits"; nullopt when malformed or the length is out of range.
  static std::optional<Prefix> Parse(std::string_view text);

  // A valid address and a length from 0 to its bit length.
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  // Whether `a`, of the same family, falls inside; never for invalid values.
  bool Contains(Addr a) const;
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // "invalid Prefix" for an invalid value.
  std::string ToString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int16_t bits_ = -1;
};

}  // namespace divi::core::util

template <>
struct std::hash<divi::core::util::Addr> {
  size_t operator()(const divi::core::util::Addr& a) const noexcept;
};

template <>
struct std::hash<divi::core::util::Prefix> {
  size_t operator()(const divi::core::util::Prefix& p) const noexcept;
};
