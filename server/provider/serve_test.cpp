// divi-server serves the provider protocol over HTTPS beside its control
// server, on loopback.
#include <httplib.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/tls.h"

namespace divi::server {
namespace {

using namespace std::chrono_literals;

// Runs the divi-server binary with its control listener and the provider listener on free loopback
// ports, then reads the chosen provider port from its log.
TEST(DiviServerProvider, ServesRecordsOverHttps) {
  testing::TestPki pki({"IP:127.0.0.1"});
  ASSERT_TRUE(pki.ok());
  testing::Process server({DIVI_SERVER_BIN, "--db", pki.dir() + "/state.db", "serve", "--listen",
                           "127.0.0.1:0", "--provider-listen", "127.0.0.1:0", "--provider-cert",
                           pki.cert_file, "--provider-key", pki.key_file});
  ASSERT_TRUE(server.running());
  auto line = server.WaitFor("provider server listening on port ", 60s);
  ASSERT_TRUE(line) << "no provider server announced";
  // The port is the last space-separated word of the announced line.
  int port = std::stoi(line->substr(line->rfind(' ') + 1));

  httplib::SSLClient c("127.0.0.1", port);
  c.set_ca_cert_path(pki.ca_file.c_str());
  c.enable_server_certificate_verification(true);
  // A fixed peer ID; the posted record must come back unchanged as "data".
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  nlohmann::json record = {{"ID", id}, {"Addrs", {"/ip4/127.0.0.1/tcp/4001"}}};
  auto add = c.Post("/provider/add", record.dump(), "application/json");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 200);
  auto get = c.Get(("/provider/get?id=" + id).c_str());
  ASSERT_TRUE(get);
  ASSERT_EQ(get->status, 200);
  auto body = nlohmann::json::parse(get->body, nullptr, false);
  EXPECT_EQ(body["code"], 0);
  EXPECT_EQ(body["data"], record);
}

// Given a provider listen address but no --provider-cert or --provider-key, serve must exit with
// status 1 instead of starting.
TEST(DiviServerProvider, NeedsCertificateAndKey) {
  testing::TestPki pki({"IP:127.0.0.1"});
  ASSERT_TRUE(pki.ok());
  auto r = testing::RunCapture({DIVI_SERVER_BIN, "--db", pki.dir() + "/state.db", "serve", "--listen",
                                "127.0.0.1:0", "--provider-listen", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace divi::server
