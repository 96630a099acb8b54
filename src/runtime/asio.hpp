#pragma once
// The one way to include Asio: <utility> must come first with g++ 12, and every target that
// uses Asio compiles this header once as its precompiled header.

#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
