// Small look-ups the control-plane client makes before and while joining: the
// node's public address, the next free TUN interface name, the engine
// configuration of a joined network, and the texts it logs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/result.h"
#include "core/config/config.h"
#include "core/pkgs/util/netip.h"

namespace divi::cloud {

// Asks each URL in turn (GET, 2-second time-out, up to 2 retries of a request
// that does not complete, certificates verified) and returns the first body,
// trimmed, of an answer with status 200; empty when none gives one.
std::string LookupPublicIp(const std::vector<std::string>& urls);

// "tun" + one more than the largest N of the names "tun<N>" (N decimal,
// fitting 16 bits), or "tun0" when there is none.
std::string NextTunName(const std::vector<std::string>& interface_names);
// The same over the system's interfaces; "tun" when they cannot be listed.
std::string NextTunName();

// The engine configuration of a joined network with the address `local`.
std::unique_ptr<core::config::Config> BuildEngineConfig(const core::util::Prefix& local,
                                                        std::shared_ptr<core::config::PrivateKey> key);

// A gRPC failure as text: "rpc error: code = NotFound desc = ...".
Error GrpcError(const grpc::Status& status);

// A duration written the way the logs show it: "1.5s", "2.25s", "30s", "250ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace divi::cloud
