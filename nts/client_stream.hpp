#pragma once
// The client's key exchange over a TLS stream whose socket the caller has connected itself (a
// load generator choosing its source address, say). Include only from .cpp files: it pulls in
// Boost.Asio's TLS layer.

#include <expected>

#include <boost/asio/ssl.hpp>

#include "nts/client.hpp"
#include "runtime/asio.hpp"

namespace velk_nts::client {

// Handshake, ALPN check, request, response, key export and close on `stream`, connected to
// `peer` (the fallback NTP server) and set up for the server name to check.
velk_runtime::awaitable<std::expected<KeResult, KeError>> exchange_connected(
    boost::asio::ssl::stream<velk_runtime::asio::ip::tcp::socket>& stream,
    velk_runtime::asio::ip::tcp::endpoint peer);

}  // namespace velk_nts::client
