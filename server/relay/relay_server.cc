/*
 * Runs a libp2p host with identify, ping and relay services on an io_context thread of its own,
 * optionally with an identity read from or written to a key file. Start parses the listen address,
 * builds the host and then the services on it, records the peer ID and the addresses with /p2p/
 * appended, and only then starts the thread. Stop closes the host on that thread, lets the loop
 * end, joins it, and destroys the services before the host.
 */
#include "server/relay/relay_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "libp2p/host/host.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/ping.h"

namespace divi::server {

// An existing file is only read; if it does not unmarshal, the error is returned and the file is
// left as it is.
Result<libp2p::PrivateKey> LoadOrCreateKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    libp2p::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = libp2p::PrivateKey::Unmarshal(data);
    if (!key) return key.error().Wrap(fmt::format("relay key {}", path));
    return key;
  }
  auto key = libp2p::PrivateKey::GenerateEd25519();
  if (!key) return key.error();
  auto bytes = key->Marshal();
  // O_EXCL: never write over a file someone else just made.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create relay key {}: {}", path, strerror(errno));
  // A short write or a failed fsync unlinks the partly written file, so the next start does not
  // find a broken key.
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = (fsync(fd) == 0) && ok;
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    return Errorf("write relay key {}", path);
  }
  return key;
}

struct RelayServer::Impl {
  asio::io_context io;
  // The guard keeps io.run() from returning while no work is queued; Stop resets it so the thread
  // can end.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<libp2p::Host> host;
  std::unique_ptr<libp2p::IdentifyService> identify;
  std::unique_ptr<libp2p::PingService> ping;
  std::unique_ptr<libp2p::RelayService> relay;
  bool stopped = false;
};

Result<std::unique_ptr<RelayServer>> RelayServer::Start(const RelayServerOptions& options) {
  auto listen = libp2p::Multiaddr::FromString(options.listen);
  if (!listen) return listen.error().Wrap("relay listen address");
  libp2p::HostOptions ho;
  ho.listen_addrs = {*listen};
  if (!options.key_file.empty()) {
    auto key = LoadOrCreateKey(options.key_file);
    if (!key) return key.error();
    ho.identity = std::move(*key);
  }
  std::unique_ptr<RelayServer> server(new RelayServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  auto host = libp2p::NewHost(impl.io.get_executor(), std::move(ho));
  if (!host) return host.error().Wrap("relay");
  impl.host = std::move(*host);
  // Each service is built on the host, so the host must exist first.
  impl.identify = std::make_unique<libp2p::IdentifyService>(*impl.host);
  impl.ping = std::make_unique<libp2p::PingService>(*impl.host);
  impl.relay = std::make_unique<libp2p::RelayService>(*impl.host, options.service);
  server->peer_id_ = impl.host->id().ToString();
  for (const auto& a : impl.host->Addrs())
    server->addrs_.push_back(a.ToString() + "/p2p/" + server->peer_id_);
  // The thread captures a reference to Impl, which the server owns and keeps alive until Stop has
  // joined the thread.
  server->thread_ = std::thread([&impl] { impl.io.run(); });
  return server;
}

void RelayServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Close runs as a coroutine on the host's own io_context, and get() blocks until it has finished
  // there.
  asio::co_spawn(impl_->io, impl_->host->Close(), asio::use_future).get();
  impl_->work.reset();
  if (thread_.joinable()) thread_.join();
  // Services are dropped before the host they were built on.
  impl_->relay.reset();
  impl_->ping.reset();
  impl_->identify.reset();
  impl_->host.reset();
}

RelayServer::~RelayServer() { Stop(); }

}  // namespace divi::server
