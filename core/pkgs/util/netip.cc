/*
 * Converts addresses and prefixes between text and values through inet_pton and inet_ntop, and
 * implements prefix membership, masking and the hash specialisations. Prefix::Parse splits at the
 * last slash and reuses Addr::Parse. Contains and Masked work byte by byte: they compare or copy
 * the whole bytes of the prefix length as they are, and mask the one partial byte to its top bits.
 */
#include "core/pkgs/util/netip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace divi::core::util {

std::optional<Addr> Addr::Parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  // Longer text cannot be an address, and refusing it keeps the copy and its terminator inside
  // buf.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw) != 1) return std::nullopt;
    return From4(std::span<const uint8_t, 4>(raw, 4));
  }
  if (inet_pton(AF_INET6, buf, raw) != 1) return std::nullopt;
  return From16(std::span<const uint8_t, 16>(raw, 16));
}

std::string Addr::ToString() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Addr> addr = Addr::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // Plain decimal only: no sign, no leading zeros.
  if (!addr || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // from_chars must consume the whole length; "999" parses here and is then refused by IsValid.
  if (ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  Prefix p(*addr, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

bool Prefix::Contains(Addr a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  std::span<const uint8_t> x = a.Bytes();
  std::span<const uint8_t> y = addr_.Bytes();
  int whole = bits_ / 8;
  if (!std::equal(x.begin(), x.begin() + whole, y.begin())) return false;
  int rest = bits_ % 8;
  if (rest == 0) return true;
  // For /25, rest is 1 and the mask 0x80 compares only the top bit of byte 3.
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[whole] & mask) == (y[whole] & mask);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b{};
  std::span<const uint8_t> src = addr_.Bytes();
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    int keep = std::clamp(bits_ - 8 * i, 0, 8);
    // The low byte of 0xff00 >> keep holds the top keep bits: keep 1 gives 0x80, keep 0 gives 0
    // and keep 8 gives 0xff.
    b[i] = static_cast<uint8_t>(src[i] & (0xff00 >> keep));
  }
  // Rebuilds in the source's family; for IPv4 only the first 4 bytes of b were filled.
  Addr a = addr_.Is4() ? Addr::From4(std::span<const uint8_t, 4>(b.data(), 4)) : Addr::From16(b);
  return Prefix(a, bits_);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

}  // namespace divi::core::util

size_t std::hash<divi::core::util::Addr>::operator()(const divi::core::util::Addr& a) const noexcept {
  // FNV-1a over the family and bytes: cheap and spreads short keys well.
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(a.Bytes().size());
  for (uint8_t b : a.Bytes()) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

size_t std::hash<divi::core::util::Prefix>::operator()(const divi::core::util::Prefix& p) const noexcept {
  // Adding 1 to bits() maps the invalid default length of -1 to 0.
  return std::hash<divi::core::util::Addr>()(p.addr()) * 31 + static_cast<size_t>(p.bits() + 1);
}
