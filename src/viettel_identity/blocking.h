// Runs a job that returns Result<T> on the blocking pool and resumes the
// calling task with its result (a job that throws gives an error text).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "runtime/runtime.h"

namespace zelvik::viettel {

template <class T, class F>
boost::asio::awaitable<Result<T>> on_blocking_pool(F job) {
  auto r = co_await run_blocking(
      [j = std::move(job)]() mutable { return std::optional<Result<T>>(j()); });
  if (!r) co_return r.error();
  co_return std::move(**r);
}

}  // namespace zelvik::viettel
