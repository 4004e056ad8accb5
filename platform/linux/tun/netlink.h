// A small rtnetlink client over libmnl: one socket, requests answered by an
// acknowledgement or a dump. The socket stays in the network namespace it
// was opened in, whichever thread uses it later.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

struct mnl_socket;

namespace divi::platform::linuxtun {

class NetlinkSocket {
 public:
  // Opens a NETLINK_ROUTE socket; `groups` subscribes to multicast groups
  // (RTMGRP_* bits) for sockets that only listen.
  static Result<std::unique_ptr<NetlinkSocket>> Open(unsigned groups = 0);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  using MessageFn = std::function<void(const nlmsghdr*)>;

  // Sends the request in `nlh` and waits for its end: the acknowledgement of
  // a change, the answer to a query, or the last part of a dump (NLM_F_DUMP).
  // `on_message` sees every data message. A kernel refusal comes back as an
  // Error with the errno text and code. Thread-safe.
  Status Transact(nlmsghdr* nlh, const MessageFn& on_message = {});

  // For listening sockets: reads what is queued and hands each message to
  // `on_message`; returns without waiting when nothing is.
  Status Drain(const MessageFn& on_message);

  int fd() const;

 private:
  explicit NetlinkSocket(mnl_socket* sock);

  mnl_socket* sock_;
  uint32_t portid_;
  std::mutex mu_;
  uint32_t seq_ = 0;
  std::vector<char> buf_;
};

// The kernel's text for an errno value, as an Error.
Error ErrnoError(int err);

}  // namespace divi::platform::linuxtun
