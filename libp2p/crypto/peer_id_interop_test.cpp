// Derives keys, peer IDs, signatures and multiaddrs with js-libp2p (Node,
// tests/interop/peer_id_vectors.mjs) and checks ours against them.
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libp2p/crypto/vectors_check.h"

namespace libp2p {
namespace {

TEST(PeerIdInterop, MatchesJsLibp2p) {
  // mkstemp rewrites the XXXXXX suffix in place, so the buffer must be writable, and input_path
  // then names the created file; only the name is needed, so the descriptor is closed at once.
  char input_path[] = "/tmp/peer_id_vectors_XXXXXX";
  int fd = mkstemp(input_path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(input_path) << testing::VectorInput().dump();

  std::string command =
      std::string("cd '") + DIVI_INTEROP_DIR + "' && node peer_id_vectors.mjs < " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = pclose(pipe);
  // The input file is removed before the status is checked, so a failed node run does not leave it
  // behind.
  unlink(input_path);
  ASSERT_EQ(status, 0) << "node failed: " << output;

  auto vectors = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(vectors.is_discarded()) << output;
  testing::CheckPeerIdVectors(vectors);
}

}  // namespace
}  // namespace libp2p
