// Packet headers and prefix texts both come from peers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pkgs/util/ip.h"

// Feeds the same bytes both as a packet and as prefix text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using divi::core::util::ParseIP;
  using divi::core::util::Prefix;
  auto r = ParseIP({data, size});
  if (r.ok()) {
    (void)(*r)->Src().ToString();
    (void)(*r)->Dst().ToString();
  }
  if (auto p = Prefix::Parse({reinterpret_cast<const char*>(data), size})) {
    // Formatting and then reparsing must give back the same prefix; any difference stops the
    // fuzzer at once.
    if (Prefix::Parse(p->ToString()) != p) __builtin_trap();
    (void)p->Masked();
  }
  return 0;
}
