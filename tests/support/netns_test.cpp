// The namespace fixtures themselves: a NAT router between a private and a
// public segment, and sockets made Within a namespace staying in it.
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace {

using divi::testing::NetNs;

TEST(NetNs, NatRouterHidesThePrivateSegment) {
  DIVI_REQUIRE_NETNS();
  NetNs pub("pub"), router("rt"), priv("prv");
  ASSERT_TRUE(pub.ok() && router.ok() && priv.ok());
  ASSERT_TRUE(divi::testing::Link(router, "wan", "198.51.100.1/24", pub, "eth0", "198.51.100.2/24"));
  ASSERT_TRUE(divi::testing::Link(priv, "eth0", "192.168.7.2/24", router, "lan", "192.168.7.1/24"));
  ASSERT_TRUE(router.EnableForwarding());
  ASSERT_TRUE(router.Masquerade("wan"));
  ASSERT_TRUE(priv.DefaultRoute("192.168.7.1"));

  // A UDP socket made inside pub listens there; the datagram from priv
  // arrives from the router's public address.
  int fd = pub.Within([] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? s : -1;
  });
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(priv.Run({"bash", "-c", "echo hi > /dev/udp/198.51.100.2/40000"}), 0);
  char buf[16];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  close(fd);
  ASSERT_EQ(n, 3);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, "198.51.100.1");
  // The public side has no route back into the private segment.
  EXPECT_NE(pub.Run({"ping", "-c1", "-W1", "192.168.7.2"}), 0);
}

}  // namespace
