#pragma once

// Awaiting store work from a connection's coroutine: the work runs on the store thread and the
// coroutine resumes on its connection's thread, holding no thread while it waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "net/asio_aliases.h"
#include "net/store_executor.h"

namespace tarnex_controller::net {

// Starts `work` as a request on the store thread and completes, on `executor`, with its
// result; with `refused()`, at once, when `max_waiting` requests are waiting already.
template <class R>
struct StoreInitiation {
  std::shared_ptr<StoreExecutor> store_executor;
  std::size_t max_waiting;
  R (*refused)();
  asio::any_io_executor executor;

  template <class Handler, class Work>
  void operator()(Handler&& handler, Work&& work) const {
    auto waiting = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto job = std::make_shared<std::decay_t<Work>>(std::forward<Work>(work));
    const bool queued = store_executor->try_post_request(
        [waiting, job, executor = executor] {
          auto result = std::make_shared<R>((*job)());
          asio::post(executor, [waiting, result] { (*waiting)(std::move(*result)); });
        },
        max_waiting);
    if (!queued) asio::post(executor, [waiting, refused = refused] { (*waiting)(refused()); });
  }
};

// Awaits, without holding a thread, `work` run as a request on the store thread, or else
// `refused()` when the request queue is full.
template <class R, class Work>
auto on_store(std::shared_ptr<StoreExecutor> store_executor, std::size_t max_waiting, R (*refused)(),
              asio::any_io_executor executor, Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      StoreInitiation<R>{std::move(store_executor), max_waiting, refused, std::move(executor)}, asio::use_awaitable,
      std::move(work));
}

}  // namespace tarnex_controller::net
