#pragma once
// The runtime's event loop itself, for the few files that drive sockets with
// Asio or Beast. Everything else uses core/runtime.h.
#include <utility>

#include <boost/asio/io_context.hpp>

namespace core {
boost::asio::io_context& io_context();
}
