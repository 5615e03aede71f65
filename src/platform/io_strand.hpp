#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vessaro::platform {

// A new strand, made straight on the io_context when `executor` runs on one, itself or through
// a strand. An any_io_executor holds such a strand inline; a strand of an any_io_executor is too
// large and is shared behind Asio's own reference count, whose fence ThreadSanitizer cannot
// follow, so the last release of every copy handed between threads would read as a race.
inline boost::asio::any_io_executor make_io_strand(boost::asio::any_io_executor executor) {
  namespace asio = boost::asio;
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  // A strand of the caller's strand would serialise no better than one of its own.
  if (const auto* outer = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = outer->get_inner_executor();
  } else if (const auto* plain_outer = executor.target<asio::strand<Plain>>()) {
    return asio::make_strand(plain_outer->get_inner_executor());
  }
  if (const auto* io = executor.target<Plain>()) {
    return asio::make_strand(*io);
  }
  if (const auto* io = executor.target<Tracked>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(std::move(executor));
}

}  // namespace vessaro::platform
