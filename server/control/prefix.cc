/*
 * Parses and formats IP addresses and prefixes. IPv4 addresses become host-order integers so that
 * member addresses can be counted and masked. CanonicalPrefix turns an IPv4 or IPv6 prefix into
 * the single text inet_ntop produces, so that equal prefixes compare equal as strings. Both prefix
 * parsers read the length with the same strict rule and reject prefixes with host bits set.
 */
#include "server/control/prefix.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace divi::server {

namespace {

// Accepts only a plain decimal length from 0 to `max`. A leading zero is rejected, so "24" and "0"
// pass but "024", "+24", "24x", "" and "33" for IPv4 fail.
Result<int> ParseBits(std::string_view text, int max) {
  int bits = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bits < 0 || bits > max ||
      (text.size() > 1 && text[0] == '0')) {
    return Errorf("invalid prefix length {:?}", text);
  }
  return bits;
}

}  // namespace

Result<uint32_t> ParseIpv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (s.empty() || inet_pton(AF_INET, s.c_str(), &a) != 1) return Errorf("invalid IPv4 address {:?}", text);
  // Converted to host order so that adding one moves to the next address, and masks apply as
  // written.
  return ntohl(a.s_addr);
}

std::string Ipv4ToString(uint32_t addr) {
  // Converts back to network order before formatting, reversing ParseIpv4.
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

std::string Ipv4Net::ToString() const { return Ipv4ToString(base) + "/" + std::to_string(bits); }

Result<Ipv4Net> ParseIpv4Net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Errorf("invalid CIDR {:?}: no prefix length", text);
  auto addr = ParseIpv4(text.substr(0, slash));
  if (!addr) return addr.error();
  auto bits = ParseBits(text.substr(slash + 1), 32);
  if (!bits) return bits.error();
  Ipv4Net net{*addr, *bits};
  uint32_t mask = *bits == 0 ? 0 : 0xffffffffu << (32 - *bits);
  if ((*addr & ~mask) != 0) {
    return Errorf("invalid CIDR {:?}: host bits set (did you mean {}?)", text,
                  Ipv4Net{*addr & mask, *bits}.ToString());
  }
  return net;
}

Result<std::string> CanonicalPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Errorf("invalid CIDR {:?}: no prefix length", text);
  std::string addr(text.substr(0, slash));
  // Any colon marks IPv6. Everything else is tried as IPv4.
  const int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int size = family == AF_INET ? 4 : 16;
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(family, addr.c_str(), bytes.data()) != 1) return Errorf("invalid CIDR {:?}", text);
  auto bits = ParseBits(text.substr(slash + 1), size * 8);
  if (!bits) return bits.error();
  for (int i = 0; i < size; ++i) {
    // Counts the prefix bits that fall in byte i. For /20, bytes 0 and 1 keep 8 bits and byte 2
    // keeps 4, so its host mask is 0x0f. Byte 3 keeps 0, so its host mask is 0xff.
    const int keep = std::min(8, std::max(0, *bits - i * 8));
    const unsigned char host = static_cast<unsigned char>(0xff >> keep);
    if (bytes[i] & host) return Errorf("invalid CIDR {:?}: host bits set", text);
  }
  char buf[INET6_ADDRSTRLEN];
  // Re-formatting gives one spelling for each prefix. For IPv6 that means lower-case,
  // zero-compressed text.
  inet_ntop(family, bytes.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(*bits);
}

}  // namespace divi::server
