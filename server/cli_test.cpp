/*
 * Drives RunCommand with in-memory streams against a temp state file. Run clears both streams and
 * prepends --db, so every call uses the fixture's file. One test walks an admin flow, adding a
 * member through the store directly; the other runs a table of failures, checking exit status and
 * error text.
 */
#include "server/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "server/control/store.h"
#include "server/control/test_util.h"

namespace divi::server {
namespace {

class CliTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--db", dir_.File("state.db")});
    return RunCommand(args, out_, err_);
  }

  testing::TempDir dir_;
  std::ostringstream out_, err_;
};

TEST_F(CliTest, AdministersNetworksRoutesAndMembers) {
  ASSERT_EQ(Run({"network", "create", "office", "10.5.0.0/24"}), 0) << err_.str();
  std::istringstream created(out_.str());
  std::string uuid, identifier;
  created >> uuid >> identifier;
  EXPECT_EQ(uuid.size(), 36u);
  // The created network prints a 36-character UUID and a 9-character identifier.
  EXPECT_EQ(identifier.size(), 9u);

  ASSERT_EQ(Run({"network", "list"}), 0);
  EXPECT_NE(out_.str().find(uuid), std::string::npos);
  EXPECT_NE(out_.str().find("10.5.0.0/24"), std::string::npos);

  {  // a node joins as a client would, through the store the server uses
    auto store = Store::Open(dir_.File("state.db"));
    ASSERT_TRUE(store.ok());
    // The fields follow NodeInfo's order: node id, name, arch, os, version, mac. As the network's
    // first member, the node is given 10.5.0.1.
    auto node = (*store)->SaveNode({"node-a", "alpha", "amd64", "windows", "1.0.0", ""});
    ASSERT_TRUE(node.ok());
    auto joined = (*store)->Join(*node, uuid, "", "");
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(
        (*store)
            ->SetP2PId(*node, joined->network.id, "12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82")
            .ok());
  }

  ASSERT_EQ(Run({"members", identifier}), 0) << err_.str();
  EXPECT_NE(out_.str().find("online"), std::string::npos);
  EXPECT_NE(out_.str().find("10.5.0.1"), std::string::npos);
  EXPECT_NE(out_.str().find("12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82"), std::string::npos);

  // The network is named by name here, by uuid in list and by identifier in del, so all three
  // forms resolve; the member is named by node id.
  ASSERT_EQ(Run({"route", "add", "office", "192.168.8.0/24", "node-a"}), 0) << err_.str();
  ASSERT_EQ(Run({"route", "list", uuid}), 0);
  EXPECT_NE(out_.str().find("192.168.8.0/24"), std::string::npos);
  EXPECT_NE(out_.str().find("10.5.0.1"), std::string::npos);
  ASSERT_EQ(Run({"route", "del", identifier, "192.168.8.0/24"}), 0) << err_.str();
  ASSERT_EQ(Run({"route", "list", uuid}), 0);
  EXPECT_EQ(out_.str().find("192.168.8.0/24"), std::string::npos);
}

TEST_F(CliTest, Failures) {
  ASSERT_EQ(Run({"network", "create", "office", "10.5.0.0/24"}), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"members", "nowhere"}, 1, "not found"},
      {{"route", "add", "office", "192.168.8.0/24", "nobody"}, 1, "no member"},
      {{"network", "create", "bad", "10.5.0.1/24"}, 1, "host bits"},
      {{"network"}, 2, "usage"},
      {{"frobnicate"}, 2, "usage"},
      {{"--color", "red", "network", "list"}, 2, "unknown option"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.args[0];
    EXPECT_NE(err_.str().find(c.says), std::string::npos) << err_.str();
  }
}

}  // namespace
}  // namespace divi::server
