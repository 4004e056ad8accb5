#include "platform/linux/tun/netlink.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <string.h>
#include <sys/socket.h>

namespace divi::platform::linuxtun {
namespace {

// Large enough for a dump part of a full routing table.
constexpr size_t kBufferSize = 32768;

int DataTrampoline(const nlmsghdr* nlh, void* data) {
  auto* fn = static_cast<const NetlinkSocket::MessageFn*>(data);
  if (fn && *fn) (*fn)(nlh);
  return MNL_CB_OK;
}

}  // namespace

Error ErrnoError(int err) { return Error(strerror(err), err); }

Result<std::unique_ptr<NetlinkSocket>> NetlinkSocket::Open(unsigned groups) {
  mnl_socket* sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!sock) return ErrnoError(errno).Wrap("netlink socket");
  if (mnl_socket_bind(sock, groups, MNL_SOCKET_AUTOPID) < 0) {
    int err = errno;
    mnl_socket_close(sock);
    return ErrnoError(err).Wrap("netlink bind");
  }
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(sock));
}

NetlinkSocket::NetlinkSocket(mnl_socket* sock)
    : sock_(sock), portid_(mnl_socket_get_portid(sock)), buf_(kBufferSize) {}

NetlinkSocket::~NetlinkSocket() { mnl_socket_close(sock_); }

int NetlinkSocket::fd() const { return mnl_socket_get_fd(sock_); }

Status NetlinkSocket::Transact(nlmsghdr* nlh, const MessageFn& on_message) {
  std::lock_guard lock(mu_);
  nlh->nlmsg_flags |= NLM_F_REQUEST;
  // NLM_F_DUMP shares its bits with NLM_F_REPLACE/NLM_F_EXCL: it means a
  // dump only on a query (RTM_GET*), and a dump ends without an ack.
  bool query = (nlh->nlmsg_type & 3) == 2;
  if (!(query && (nlh->nlmsg_flags & NLM_F_DUMP))) nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) return ErrnoError(errno);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    int r = mnl_cb_run(buf_.data(), n, nlh->nlmsg_seq, portid_, DataTrampoline,
                       const_cast<MessageFn*>(&on_message));
    if (r == MNL_CB_ERROR) return ErrnoError(errno);
    if (r == MNL_CB_STOP) return {};
  }
}

Status NetlinkSocket::Drain(const MessageFn& on_message) {
  std::lock_guard lock(mu_);
  for (;;) {
    ssize_t n = recv(fd(), buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      // ENOBUFS: events were lost; the caller re-reads the state it needs.
      return ErrnoError(errno);
    }
    // Notifications carry sequence 0 and the kernel's port id 0.
    int r = mnl_cb_run(buf_.data(), n, 0, 0, DataTrampoline, const_cast<MessageFn*>(&on_message));
    if (r == MNL_CB_ERROR) return ErrnoError(errno);
  }
}

}  // namespace divi::platform::linuxtun
