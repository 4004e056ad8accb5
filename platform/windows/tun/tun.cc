/*
 * Creates and runs a Windows TUN device on the Wintun driver library. CreateWindowsTUN loads
 * wintun.dll once, creates an adapter, starts its packet-ring session and sets the interface MTU
 * for both address families, releasing what it already made if a later step fails, and then hands
 * adapter and session to NativeTUN. NativeTUN copies single packets between the session's rings
 * and caller buffers, and adds addresses and routes on the adapter's LUID through the IP helper
 * API. Close first signals a manual-reset event that wakes a blocked Read, then takes the I/O lock
 * exclusively, so the session and adapter are released only after every Read and Write has left.
 */
#include "platform/windows/tun/tun.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on
#include <wintun.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace divi::platform {
namespace {

using core::device::BatchResult;
using core::device::Event;
using core::device::EventHandler;
using core::util::Addr;
using core::util::Prefix;

// Used whenever the caller passes an MTU of zero or less.
constexpr int kDefaultMTU = 1420;
constexpr DWORD kRingCapacity = 0x800000;  // 8 MiB, Wintun's usual session ring
constexpr wchar_t kTunnelType[] = L"WireGuard";

// FormatMessageW allocates the text, which is freed with LocalFree after conversion; the system
// text usually ends in a line break, which is trimmed. With no text the message becomes "Windows
// error <code>", and the code is kept as the error number.
Error WinError(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // With -1 as the input length the count includes the terminator, so the string is sized one
    // less and the terminator lands in the string's own end slot.
    msg.resize(n > 0 ? n - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, msg.data(), n, nullptr, nullptr);
    LocalFree(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  }
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  return Error(std::move(msg), static_cast<int>(code));
}

std::wstring Widen(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Zeroing first leaves port, flow info and scope id at 0; only family and address bytes are set,
// chosen by Is4.
void ToSockaddr(const Addr& a, SOCKADDR_INET* out) {
  std::memset(out, 0, sizeof *out);
  auto b = a.Bytes();
  if (a.Is4()) {
    out->Ipv4.sin_family = AF_INET;
    std::memcpy(&out->Ipv4.sin_addr, b.data(), 4);
  } else {
    out->Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out->Ipv6.sin6_addr, b.data(), 16);
  }
}

// Families other than IPv4 and IPv6 give a default Addr.
Addr FromSockaddr(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET)
    return Addr::From4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&s.Ipv4.sin_addr), 4));
  if (s.si_family == AF_INET6)
    return Addr::From16(
        std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(&s.Ipv6.sin6_addr), 16));
  return {};
}

Error RouteError(const Error& err, const Prefix& dst, const Addr& hop) {
  return err.Wrap(fmt::format("dst: {}, addr: {}", dst.ToString(), hop.ToString()));
}

// wintun.dll, loaded once; its functions by name.
struct Wintun {
  WINTUN_CREATE_ADAPTER_FUNC* CreateAdapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC* CloseAdapter = nullptr;
  WINTUN_GET_ADAPTER_LUID_FUNC* GetAdapterLUID = nullptr;
  WINTUN_START_SESSION_FUNC* StartSession = nullptr;
  WINTUN_END_SESSION_FUNC* EndSession = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC* GetReadWaitEvent = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC* ReceivePacket = nullptr;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC* ReleaseReceivePacket = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC* AllocateSendPacket = nullptr;
  WINTUN_SEND_PACKET_FUNC* SendPacket = nullptr;

  // The function-local statics are initialized once even with concurrent callers, so the DLL is
  // loaded and its exports resolved at most once; a failure is kept and every later call returns
  // the same error without retrying. The search is limited to the application directory and
  // System32.
  static Result<const Wintun*> Load() {
    static Wintun w;
    static DWORD error = [] {
      HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr,
                                   LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!dll) return GetLastError();
// Stops at the first export that cannot be found; w may then be partly filled, but Load never
// returns it in that case.
#define DIVI_WINTUN_FN(field, name) \
  if (!(w.field = reinterpret_cast<decltype(w.field)>(GetProcAddress(dll, name)))) return GetLastError();
      DIVI_WINTUN_FN(CreateAdapter, "WintunCreateAdapter")
      DIVI_WINTUN_FN(CloseAdapter, "WintunCloseAdapter")
      DIVI_WINTUN_FN(GetAdapterLUID, "WintunGetAdapterLUID")
      DIVI_WINTUN_FN(StartSession, "WintunStartSession")
      DIVI_WINTUN_FN(EndSession, "WintunEndSession")
      DIVI_WINTUN_FN(GetReadWaitEvent, "WintunGetReadWaitEvent")
      DIVI_WINTUN_FN(ReceivePacket, "WintunReceivePacket")
      DIVI_WINTUN_FN(ReleaseReceivePacket, "WintunReleaseReceivePacket")
      DIVI_WINTUN_FN(AllocateSendPacket, "WintunAllocateSendPacket")
      DIVI_WINTUN_FN(SendPacket, "WintunSendPacket")
#undef DIVI_WINTUN_FN
      return static_cast<DWORD>(ERROR_SUCCESS);
    }();
    if (error != ERROR_SUCCESS) return WinError(error).Wrap("load wintun.dll");
    return &w;
  }
};

// Owns the adapter and session handles from construction until Close, which the destructor also
// calls.
class NativeTUN final : public core::device::Device {
 public:
  NativeTUN(const Wintun* wt, WINTUN_ADAPTER_HANDLE adapter, WINTUN_SESSION_HANDLE session, std::string name,
            int mtu)
      : wt_(wt), adapter_(adapter), session_(session), name_(std::move(name)), mtu_(mtu) {
    wt_->GetAdapterLUID(adapter_, &luid_);
    read_event_ = wt_->GetReadWaitEvent(session_);
    // Manual-reset, so once Close sets it, it stays signalled for every current and later wait.
    close_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~NativeTUN() override { (void)Close(); }

  // The address is created on the adapter before the lock is taken; only on success does the
  // prefix become local_ (the latest one added, used as next hop by the route methods) and join
  // addrs_.
  Status AddAddress(const Prefix& prefix) override {
    if (!prefix.IsValid()) return Error("invalid prefix", ERROR_INVALID_PARAMETER);
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid_;
    ToSockaddr(prefix.addr(), &row.Address);
    row.OnLinkPrefixLength = static_cast<UINT8>(prefix.bits());
    // Marks the address as preferred at once rather than waiting for duplicate address detection.
    row.DadState = IpDadStatePreferred;
    if (DWORD r = CreateUnicastIpAddressEntry(&row); r != NO_ERROR) return WinError(r);
    std::lock_guard lock(mu_);
    local_ = prefix;
    addrs_.push_back(prefix);
    return {};
  }

  // Fails with kLocalNotValid until an address has been added, because the next hop is the address
  // from the latest AddAddress.
  Status AddRoute(const Prefix& dst, uint32_t metric) override {
    std::lock_guard lock(mu_);
    if (!local_) return Error(std::string(core::device::kLocalNotValid));
    Addr hop = local_->addr();
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = luid_;
    ToSockaddr(dst.addr(), &row.DestinationPrefix.Prefix);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(dst.bits());
    ToSockaddr(hop, &row.NextHop);
    row.Metric = metric;
    DWORD r = CreateIpForwardEntry2(&row);
    // The same route again: replace it, so that adding is idempotent.
    if (r == ERROR_OBJECT_ALREADY_EXISTS) r = SetIpForwardEntry2(&row);
    if (r != NO_ERROR) return RouteError(WinError(r), dst, hop);
    return {};
  }

  std::vector<Prefix> Addresses() const override {
    std::lock_guard lock(mu_);
    return addrs_;
  }

  // One buffer per Read call: Read fills only bufs[0] and sizes[0].
  size_t BatchSize() const override { return 1; }

  Status Close() override {
    // exchange makes a second call, for example from the destructor after an explicit Close,
    // return at once without releasing anything twice.
    if (closed_.exchange(true)) return {};
    // Set before taking the lock: a Read waiting for packets holds the shared lock, and only
    // waking it lets the exclusive lock be acquired.
    SetEvent(close_event_);
    std::unique_lock io(io_mu_);
    wt_->EndSession(session_);
    // Closing an adapter made by WintunCreateAdapter removes it, with its
    // addresses and routes.
    wt_->CloseAdapter(adapter_);
    CloseHandle(close_event_);
    return {};
  }

  // Scans the whole forwarding table of both families for the first row on this adapter whose
  // destination equals dst; when none matches, the call succeeds without deleting anything.
  Status DelRoute(const Prefix& dst) override {
    std::lock_guard lock(mu_);
    if (!local_) return Error(std::string(core::device::kLocalNotValid));
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (DWORD r = GetIpForwardTable2(AF_UNSPEC, &table); r != NO_ERROR) return WinError(r);
    std::optional<MIB_IPFORWARD_ROW2> found;
    for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      if (row.InterfaceLuid.Value != luid_.Value) continue;
      Prefix p(FromSockaddr(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength);
      if (p == dst) found = row;
    }
    FreeMibTable(table);
    if (!found) return {};
    Addr hop = FromSockaddr(found->NextHop);
    // Re-reads the row by its keys from the stack before deleting it; a failure of either step is
    // reported with dst and the row's next hop.
    DWORD r = GetIpForwardEntry2(&*found);
    if (r == NO_ERROR) r = DeleteIpForwardEntry2(&*found);
    if (r != NO_ERROR) return RouteError(WinError(r), dst, hop);
    return {};
  }

  // The adapter is up while its session runs.
  Status Down() override { return {}; }
  Status Up() override { return {}; }
  bool State() const override { return true; }

  // An empty handler clears the old one; a non-empty handler on an open device hears kUp at once,
  // since the device is up from construction and Up/Down do nothing.
  void Events(EventHandler handler) override {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
    if (handler_ && !closed_) handler_(Event::kUp);
  }

  // -1 because the device has no file descriptor; packets go through the Wintun session.
  int File() const override { return -1; }
  Result<int> MTU() const override { return mtu_; }
  Result<std::string> Name() const override { return name_; }

  // A packet longer than the room after offset is cut to fit: with a 1500-byte bufs[0], offset 16
  // and a 1600-byte packet, 1484 bytes are copied and sizes[0] is 1484. Empty bufs return a zero
  // count and no error.
  BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   size_t offset) override {
    if (bufs.empty()) return {};
    if (sizes.empty() || offset >= bufs[0].size())
      return {0, Error("no room for a packet", ERROR_INVALID_PARAMETER)};
    std::shared_lock io(io_mu_);
    for (;;) {
      if (closed_) return {0, Error("device is closed", ERROR_HANDLE_EOF)};
      DWORD size = 0;
      BYTE* packet = wt_->ReceivePacket(session_, &size);
      if (packet) {
        size_t n = std::min<size_t>(size, bufs[0].size() - offset);
        std::memcpy(bufs[0].data() + offset, packet, n);
        wt_->ReleaseReceivePacket(session_, packet);
        sizes[0] = n;
        return {1, {}};
      }
      // ERROR_NO_MORE_ITEMS means the ring is empty, so the loop waits for either the read event
      // or the close event.
      DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_ITEMS) return {0, WinError(err)};
      HANDLE events[2] = {read_event_, close_event_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      // WAIT_OBJECT_0 is the read event and sends the loop back to ReceivePacket; the close event
      // or a failed wait ends Read as closed.
      if (w != WAIT_OBJECT_0) return {0, Error("device is closed", ERROR_HANDLE_EOF)};
    }
  }

  // Each buffer, from offset on, becomes one packet; offset equal to a buffer's size gives an
  // empty packet. The count covers every buffer handled, dropped ones included: with three buffers
  // and a full ring on the second, the result is 3 and no error. Other failures return the count
  // reached so far.
  BatchResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    std::shared_lock io(io_mu_);
    if (closed_) return {0, Error("device is closed", ERROR_HANDLE_EOF)};
    size_t count = 0;
    for (const auto& b : bufs) {
      if (offset > b.size())
        return {count, Error("offset beyond the packet buffer", ERROR_INVALID_PARAMETER)};
      DWORD len = static_cast<DWORD>(b.size() - offset);
      BYTE* packet = wt_->AllocateSendPacket(session_, len);
      if (!packet) {
        DWORD err = GetLastError();
        // A full ring drops the packet, as a congested link would.
        if (err != ERROR_BUFFER_OVERFLOW) return {count, WinError(err)};
      } else {
        std::memcpy(packet, b.data() + offset, len);
        wt_->SendPacket(session_, packet);
      }
      ++count;
    }
    return {count, {}};
  }

 private:
  const Wintun* wt_;
  WINTUN_ADAPTER_HANDLE adapter_;
  WINTUN_SESSION_HANDLE session_;
  NET_LUID luid_{};
  HANDLE read_event_ = nullptr;
  HANDLE close_event_ = nullptr;
  std::string name_;
  int mtu_;

  // mu_ guards local_ and addrs_; io_mu_ is held shared by Read and Write and exclusively by
  // Close; handler_mu_ guards handler_.
  mutable std::mutex mu_;
  std::optional<Prefix> local_;
  std::vector<Prefix> addrs_;
  std::shared_mutex io_mu_;
  std::atomic<bool> closed_{false};
  std::mutex handler_mu_;
  EventHandler handler_;
};

// Fixes the interface MTU for both address families.
DWORD SetMTU(NET_LUID luid, int mtu) {
  // The interface row is read back, changed and written for IPv4 first, then IPv6; a missing IPv6
  // row is skipped, and any other failure stops with its code.
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid = luid;
    row.Family = family;
    if (DWORD r = GetIpInterfaceEntry(&row); r != NO_ERROR) {
      if (family == AF_INET6 && r == ERROR_NOT_FOUND) continue;  // IPv6 disabled
      return r;
    }
    row.NlMtu = static_cast<ULONG>(mtu);
    row.SitePrefixLength = 0;  // must be zero for SetIpInterfaceEntry on IPv4
    if (DWORD r = SetIpInterfaceEntry(&row); r != NO_ERROR) return r;
  }
  return NO_ERROR;
}

}  // namespace

// Each failure releases what exists so far: a failed session closes the adapter, and a failed MTU
// ends the session and closes the adapter.
Result<std::unique_ptr<core::device::Device>> CreateWindowsTUN(std::string_view name, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  auto wt = Wintun::Load();
  if (!wt) return wt.error();
  std::wstring wname = Widen(name);
  // No requested GUID: Wintun picks a new random one for every adapter.
  WINTUN_ADAPTER_HANDLE adapter = (*wt)->CreateAdapter(wname.c_str(), kTunnelType, nullptr);
  if (!adapter) return WinError(GetLastError());
  WINTUN_SESSION_HANDLE session = (*wt)->StartSession(adapter, kRingCapacity);
  if (!session) {
    Error err = WinError(GetLastError());
    (*wt)->CloseAdapter(adapter);
    return err;
  }
  NET_LUID luid{};
  (*wt)->GetAdapterLUID(adapter, &luid);
  if (DWORD r = SetMTU(luid, mtu); r != NO_ERROR) {
    (*wt)->EndSession(session);
    (*wt)->CloseAdapter(adapter);
    return WinError(r).Wrap("set MTU");
  }
  // NativeTUN takes the adapter and session; the Wintun pointer refers to Load's static object,
  // which lives until the process ends.
  return std::unique_ptr<core::device::Device>(new NativeTUN(*wt, adapter, session, std::string(name), mtu));
}

}  // namespace divi::platform
