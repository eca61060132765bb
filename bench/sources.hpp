#pragma once
// Requests from many loopback source addresses: Linux routes all of 127.0.0.0/8 to loopback, and
// IP_PKTINFO on each sendmmsg message picks the source address of that datagram.

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velk_bench {

// Source address number `i` (0 .. 2^24 - 1): 127.(1 + i / 65536 % 254).(i / 256 % 256).(i % 256),
// never 127.0.0.x, so the sources stay apart from the server's own address.
inline in_addr source_address(std::uint32_t i) {
  const std::uint32_t a = (127u << 24) | ((1u + (i >> 16) % 254u) << 16) |
                          (((i >> 8) & 0xffu) << 8) | (i & 0xffu);
  in_addr out{};
  out.s_addr = htonl(a);
  return out;
}

// Fills one sendmmsg message: `data` to `server` from source address `source`. `control` must
// hold CMSG_SPACE(sizeof(in_pktinfo)) bytes.
inline void prepare_message(msghdr& h, iovec& iov, void* data, std::size_t size,
                            sockaddr_in& server, char* control, std::size_t control_size,
                            in_addr source) {
  iov = {data, size};
  h.msg_name = &server;
  h.msg_namelen = sizeof server;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = control_size;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace velk_bench
