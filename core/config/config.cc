/*
 * Serializes and defaults the engine configuration. ToJson builds an ordered JSON object field by
 * field, using PeerJson for each peer and PrefixText for each prefix. Save writes that text
 * straight over the target file with owner-only permissions. PrivateKey wraps the serialized
 * libp2p key and converts it to and from Base58 text. DefaultConfig fills empty or non-positive
 * fields and, when no key is set, generates an Ed25519 key and derives PeerID from its public
 * half.
 */
#include "core/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/base58.h"
#include "settings/settings.h"

namespace divi::core::config {
namespace {

using Json = nlohmann::ordered_json;

// The zero prefix is written as an empty string, as an unset field should be.
std::string PrefixText(const util::Prefix& p) { return p.IsValid() ? p.ToString() : std::string(); }

Json PeerJson(const Peer& peer) {
  Json addrs = Json::array();
  for (const util::Prefix& p : peer.Addrs) addrs.push_back(PrefixText(p));
  // Route keys in text order, so that the file does not depend on how
  // prefixes compare.
  std::vector<std::pair<std::string, uint8_t>> routes;
  for (const auto& [prefix, priority] : peer.Routes) routes.emplace_back(PrefixText(prefix), priority);
  std::sort(routes.begin(), routes.end());
  Json route_obj = Json::object();
  for (const auto& [text, priority] : routes) route_obj[text] = priority;
  Json j = Json::object();
  j["ID"] = peer.ID;
  j["Addrs"] = std::move(addrs);
  j["Routes"] = std::move(route_obj);
  return j;
}

// Same message shape as the file helpers: operation, path and strerror text, with errno as the
// code.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), err);
}

}  // namespace

std::string PrivateKey::MarshalText() const { return libp2p::EncodeBase58(key); }

Status PrivateKey::UnmarshalText(std::string_view text) {
  // On a bad character the error returns before key is assigned, so the previous bytes stay.
  Result<libp2p::Bytes> bytes = libp2p::DecodeBase58(text);
  if (!bytes.ok()) return bytes.error();
  key = std::move(bytes).value();
  return Status::Ok();
}

Result<libp2p::PrivateKey> PrivateKey::PrivKey() const { return libp2p::PrivateKey::Unmarshal(key); }

Result<PrivateKey> NewPrivateKey() {
  Result<libp2p::PrivateKey> key = libp2p::PrivateKey::GenerateEd25519();
  if (!key.ok()) return key.error();
  return PrivateKey(key->Marshal());
}

std::string Config::ToJson() const {
  Json j = Json::object();
  j["ProviderServers"] = ProviderServers;
  j["TUNName"] = TUNName;
  j["MTU"] = MTU;
  j["LocalAddr"] = PrefixText(LocalAddr);
  j["Metric"] = Metric;
  j["PeerID"] = PeerID;
  // A missing key is written as JSON null, not as an empty string.
  j["PrivateKey"] = PrivateKey ? Json(PrivateKey->MarshalText()) : Json(nullptr);
  j["ListenAddrs"] = ListenAddrs;
  j["Bootstraps"] = Bootstraps;
  j["Relays"] = Relays;
  j["StreamNum"] = StreamNum;
  j["EnableMdns"] = EnableMdns;
  j["EnableNATMap"] = EnableNATMap;
  j["LogLevel"] = Json::object();
  // LogLevel is a std::map, so its keys come out sorted, for example "dht" before "swarm2".
  for (const auto& [k, v] : LogLevel) j["LogLevel"][k] = v;
  j["Peers"] = Json::array();
  for (const Peer& p : Peers) j["Peers"].push_back(PeerJson(p));
  j["LogConfigs"] = Json::array();
  for (const mlog::CoreConfig& c : LogConfigs) j["LogConfigs"].push_back(c);
  // Texts from outside (peer IDs, paths) may not be valid UTF-8; replace bad
  // bytes rather than fail the whole file.
  return j.dump(1, '\t', false, Json::error_handler_t::replace);
}

Status Config::Save() const {
  std::string text = ToJson();
  // The file holds the node's private key: readable by its owner only, also
  // when an older file was more open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  // The mode given to open applies only when the file is created, and the umask reduces it. fchmod
  // therefore sets exactly 0600, on a pre-existing file as well.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("chmod", path, err);
  }
  size_t done = 0;
  // A partial write advances done, and EINTR retries the same remaining span.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Status::Ok();
}

const std::vector<std::string>& PublicBootstrapPeers() {
  // Allocated once and never freed, so the returned reference stays valid until process exit.
  static const auto* peers = new std::vector<std::string>{
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  };
  return *peers;
}

Status DefaultConfig(Config& config) {
  if (config.ProviderServers.empty()) {
    // Only the first server from settings is taken. If settings returns none, ProviderServers
    // stays empty.
    std::vector<std::string> servers = settings::ProviderServers();
    if (!servers.empty()) config.ProviderServers.push_back(servers.front());
  }
  if (config.TUNName.empty()) config.TUNName = "zer2e0";
  // Zero and negative values both count as unset: -5 or 0 becomes 1420, while 1 stays 1. StreamNum
  // follows the same rule, with 5.
  if (config.MTU <= 0) config.MTU = 1420;
  if (config.StreamNum <= 0) config.StreamNum = 5;
  if (!config.LocalAddr.IsValid()) config.LocalAddr = *util::Prefix::Parse("172.16.0.1/32");
  // PeerID is derived only together with a new key. A caller-supplied key leaves PeerID as given,
  // even when it is empty.
  if (config.PrivateKey == nullptr) {
    Result<PrivateKey> key = NewPrivateKey();
    if (!key.ok()) return key.error();
    config.PrivateKey = std::make_shared<PrivateKey>(std::move(key).value());
    Result<libp2p::PrivateKey> priv = config.PrivateKey->PrivKey();
    // The new key is deserialized again to reach its public half, from which the peer ID is built.
    if (!priv.ok()) return priv.error();
    config.PeerID = libp2p::PeerId::FromPublicKey(priv->GetPublic()).ToString();
  }
  if (config.Bootstraps.empty()) config.Bootstraps = PublicBootstrapPeers();
  if (config.ListenAddrs.empty()) {
    config.ListenAddrs = {
        "/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0/ws", "/ip4/0.0.0.0/udp/0/quic-v1",
        "/ip6/::/tcp/0",      "/ip6/::/tcp/0/ws",      "/ip6/::/udp/0/quic-v1",
    };
  }
  return Status::Ok();
}

}  // namespace divi::core::config
