/*
 * Builds the two callback tables the program runs on: an api::Backend for the management API and a
 * Services table for start-up. Each feature's callbacks are filled in only when its DIVI_WITH_*
 * flag is compiled in, and fields for features left out keep whatever api::Backend and Services
 * give them by default. Most lambdas forward straight to the feature's own function; a few reshape
 * its result into JSON or into api types. ProgramServices also hands the tray its hooks into the
 * API listener, and its InitApi field builds a fresh Backend each time it runs.
 */
#include "main/wiring.h"

#include <cstdio>
#include <thread>

#include "data/session.h"

#if DIVI_WITH_SAAS
#include "cloud/client.h"
#include "saas/saas.h"
#endif
#if DIVI_WITH_HOSTHELPERS
#include "utils/hosthelpers.h"
#endif
#if DIVI_WITH_FIRE
#include "fire/firewall.h"
#endif
#if DIVI_WITH_ICON
#include "icon/tray.h"
#endif
#if DIVI_WITH_STUN
#include "utils/stun.h"
#endif
#if DIVI_WITH_SCAN
#include "utils/scan.h"
#endif

namespace divi::app {

// Fields are assigned per feature block, so an api::Backend from a build without a feature carries
// unset callbacks for that feature's fields.
api::Backend ApiBackend() {
  api::Backend b;
#if DIVI_WITH_SAAS
  b.ConnectSaas = [] { return saas::ConnectSaas(); };
  // The saas error passes through unchanged; on success only the uuid and name are copied into
  // api::NetworkRef.
  b.Token2Id = [](const std::string& token) -> Result<api::NetworkRef> {
    auto r = saas::Token2Id(token);
    if (!r) return r.error();
    return api::NetworkRef{r->uuid, r->name};
  };
  b.Join = [](const std::string& uuid) { return saas::Join(uuid); };
  b.Close = [] { return saas::Close(); };
  b.UpdateName = [](const std::string& name) { return saas::UpdateName(name); };
  b.GetList = [] { return saas::GetList(); };
  b.GetNetworkNameByUUID = [](const std::string& uuid) { return saas::GetNetworkNameByUUID(uuid); };
  b.CoreRoutes = []() -> std::optional<nlohmann::json> {
    auto client = saas::CloudClient();
    if (!client) return std::nullopt;
    auto cur = client->Cur();
    if (!cur) return std::nullopt;
    auto routes = cur->Routes();
    // With peers but no routes, the result is an empty object rather than null.
    if (routes.empty() && !cur->HasPeers()) return nlohmann::json(nullptr);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [cidr, info] : routes) {
      nlohmann::json r = nlohmann::json::object();
      if (!info.gateway().empty()) r["gateway"] = info.gateway();
      if (!info.p2p_id().empty()) r["p2p_id"] = info.p2p_id();
      out[cidr] = r;
    }
    return out;
  };
  // Counters come only from a current connection that has a Daemon; otherwise the result is
  // nullopt.
  b.TunnelTraffic = []() -> std::optional<api::Traffic> {
    auto client = saas::CloudClient();
    if (!client) return std::nullopt;
    auto cur = client->Cur();
    if (!cur || !cur->Daemon) return std::nullopt;
    auto t = cur->Daemon->Traffic();
    return api::Traffic{t.rx_bytes, t.tx_bytes};
  };
#endif
#if DIVI_WITH_HOSTHELPERS
  b.ProbeRtts = [](const std::vector<std::string>& targets) { return utils::ProbeRtts(targets); };
  b.OpenAutoStart = [] { return utils::OpenAutoStart(); };
  b.CloseAutoStart = [] { return utils::CloseAutoStart(); };
  b.PortCheck = [](int port) { return utils::PortCheck(port); };
  b.GenerateRandomString = [](size_t n) { return utils::GenerateRandomString(n); };
#endif
#if DIVI_WITH_FIRE
  b.FirewallStatus = [] { return fire::Firewall_status_a(); };
  b.OpenFirewall = [] { return fire::OpenFirewall_a(); };
  b.CloseFirewall = [] { return fire::CloseFirewall_a(); };
#endif
#if DIVI_WITH_ICON
  // The result is Ok whatever the browser launch did, since openBrowser's outcome is not
  // inspected.
  b.OpenBrowser = [](const std::string& url) {
    icon::openBrowser(url);
    return Status::Ok();
  };
#endif
#if DIVI_WITH_STUN
  // "nat" is always present; "ipFamily", "ip" and "port" are added only when a mapped address was
  // discovered.
  b.Stun = []() -> Result<nlohmann::json> {
    auto d = utils::DiscoverNat();
    if (!d) return d.error();
    nlohmann::json out = {{"nat", utils::NatTypeName(d->nat)}};
    if (d->mapped) {
      out["ipFamily"] = d->mapped->family;
      out["ip"] = d->mapped->ip;
      out["port"] = d->mapped->port;
    }
    return out;
  };
#endif
#if DIVI_WITH_SCAN
  b.ScanNetwork = [] { utils::ScanNetwork(); };
  b.ScanRunning = [] { return utils::ScanRunning(); };
  // A missing result stays nullopt; rows are copied in their given order into a JSON array.
  b.ScanResults = []() -> std::optional<nlohmann::json> {
    auto rows = utils::ScanResults();
    if (!rows) return std::nullopt;
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& r : *rows) arr.push_back(r);
    return arr;
  };
#endif
  return b;
}

Services ProgramServices() {
  Services s;
#if DIVI_WITH_HOSTHELPERS
  s.GetPrivileges = [] { return utils::GetPrivileges(); };
  s.HasRun = [](const std::vector<std::string>& names) { return utils::HasRun(names); };
  s.OpenAutoStart = [] { return utils::OpenAutoStart(); };
#endif
#if DIVI_WITH_SAAS
  s.InitSaas = [] { saas::InitSaas(); };
  s.Join = [](const std::string& uuid) { return saas::Join(uuid); };
  s.GetNetworkNameByUUID = [](const std::string& uuid) { return saas::GetNetworkNameByUUID(uuid); };
  s.Close = [] { return saas::Close(); };
#endif
#if DIVI_WITH_ICON
  // This registers the port getter, the listening check and the listener close with the tray, as a
  // side effect of building Services.
  icon::SetApiHooks({[] { return api::ApiPort.load(); }, [] { return api::ApiListening(); },
                     [] { api::CloseApiListener(); }});
  s.TrayMain = [] { icon::Icon_main(); };
  s.TrayExit = [] { icon::Onexit(); };
#else
  s.TrayExit = [] {
    // The exit routine without a tray: a close request when connected, the
    // listener closed, the process ended.
    int state = data::Session().ConnState;
    // A close request is sent only while joining or connected; other states skip it.
    if (state == data::kJoining || state == data::kConnected) data::SendClose();
    api::CloseApiListener();
    // std::_Exit runs no atexit handlers and flushes no stdio buffers, so stdout is flushed here
    // by hand first.
    std::fflush(stdout);
    std::_Exit(0);
  };
#endif
  // The Backend is built when InitApi runs, not when ProgramServices runs.
  s.InitApi = [] { api::InitApi(ApiBackend()); };
  return s;
}

}  // namespace divi::app
