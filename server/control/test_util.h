// A control server on 127.0.0.1 over a state file in a fresh folder, and
// calls made as a given node.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/control/control_server.h"

namespace divi::server::testing {

struct TestNode {
  std::string node_id;
  std::string name = "host";
  std::string version = "1.0.0";
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX with a unique suffix and creates the folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "divi-server-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the folder and everything the test wrote in it, including the state file.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline std::unique_ptr<grpc::ClientContext> ContextFor(const TestNode& node) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // An empty node_id sends no node id header at all, so tests can make calls that carry no
  // identity.
  if (!node.node_id.empty()) ctx->AddMetadata(kNodeIdKey, node.node_id);
  ctx->AddMetadata(kArchKey, "amd64");
  ctx->AddMetadata(kOsKey, "windows");
  ctx->AddMetadata(kNameKey, node.name);
  ctx->AddMetadata(kVersionKey, node.version);
  ctx->AddMetadata(kMacKey, "");
  return ctx;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  void StartServer() {
    // Port 0 lets the server pick a free port, which port() then reports for the client channel.
    auto s = ControlServer::Start({"127.0.0.1:0", dir_.File("state.db")});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = pb::Peer::NewStub(channel_);
  }

  // The stub and channel are dropped before the server. The new server reuses the same dir_, so
  // the state file survives the restart.
  void RestartServer() {
    stub_.reset();
    channel_.reset();
    server_.reset();
    StartServer();
  }

  // Works for any unary Peer stub method through a member function pointer. The context lives
  // until the call returns.
  template <typename Req, typename Resp>
  grpc::Status Call(grpc::Status (pb::Peer::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const TestNode& node, const Req& req, Resp* resp) {
    auto ctx = ContextFor(node);
    return ((*stub_).*method)(ctx.get(), req, resp);
  }

  TempDir dir_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Peer::Stub> stub_;
};

}  // namespace divi::server::testing
