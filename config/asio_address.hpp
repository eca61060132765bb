#pragma once
// Conversions between our socket addresses and Boost.Asio endpoints. Kept apart so that code
// which only reads the configuration needs no Asio.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/address.hpp"

namespace velk_config {

inline boost::asio::ip::address to_asio(const IpAddr& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_bytes());
  return boost::asio::ip::address_v6(ip.v6_bytes());
}

inline IpAddr from_asio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes());
}

inline boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& s) {
  return {to_asio(s.ip()), s.port()};
}

inline boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& s) {
  return {to_asio(s.ip()), s.port()};
}

template <class Protocol>
SocketAddr from_endpoint(const boost::asio::ip::basic_endpoint<Protocol>& e) {
  return {from_asio(e.address()), e.port()};
}

}  // namespace velk_config
