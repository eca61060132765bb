#pragma once
// The pieces of Boost.Asio the service uses, under one short name.

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace velk_runtime {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;
}  // namespace velk_runtime
