// Python class "Subscriber": one declared subscription behind the subscriber
// lock (an asynchronous mutex), held by every receiving method while it waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bus/codec.hpp"
#include "bus/subscriber.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::subscriber {

using ::bus::subscriber::Subscriber;
using bridge::Produce;
using core::rt::Task;

namespace {

// The subscription and a message handed back by a receive whose future was
// cancelled before delivery; the next receive takes it first.
struct State {
  Subscriber sub;
  std::optional<std::string> returned;
};
using Handle = std::shared_ptr<core::rt::AsyncLocked<State>>;
using Deadline = std::optional<core::rt::Clock::time_point>;

struct PySubscriber {
  Handle inner;
};

Deadline after_ms(std::uint64_t ms) {
  return core::rt::deadline_after(std::chrono::duration<std::uint64_t, std::milli>(ms));
}

// The text read as one JSON value and converted; RuntimeError with the
// reader's message when it is not JSON. Needs the interpreter lock.
py::object json_value(const std::string& text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) utils::raise_runtime_error(parsed.error().display());
  return utils::json_to_py(parsed.value());
}

Task<Produce> create_task(bus::BusHandle bus, std::string topic) {
  auto finding = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(finding);
  auto making = Subscriber::with_session(std::move(topic), std::move(session));
  auto made = co_await std::move(making);
  if (!made.ok()) co_return bridge::raise_runtime_error(made.error().display());
  auto handle = std::make_shared<core::rt::AsyncLocked<State>>(State{std::move(made).value(), std::nullopt});
  co_return [handle]() { return py::cast(PySubscriber{handle}); };
}

// The time-out starts once the lock is held. The place in line is taken at
// the call, so pending calls get messages in the order they were made.
Task<Produce> recv_task(Handle sub, core::rt::AsyncMutex::Place place, std::optional<std::uint64_t> timeout_ms,
                        bool json) {
  auto locking = sub->lock(std::move(place));
  auto guard = co_await std::move(locking);
  auto text = std::exchange(guard->returned, std::nullopt);
  if (!text) {
    Deadline deadline;
    if (timeout_ms) deadline = after_ms(*timeout_ms);
    text = co_await guard->sub.recv_text_until(deadline);
  }
  if (!text) co_return nullptr;
  State* state = &*guard;
  auto make = [json](std::string t) -> py::object { return json ? json_value(t) : py::object(py::str(t)); };
  co_return bridge::hand_over(std::move(guard), std::move(*text), std::move(make),
                              [sub, state](std::string back) { state->returned = std::move(back); });
}

// Messages a run loop hands over per hold of the interpreter lock, at most.
constexpr std::size_t kBatch = 256;

// The next queued message that decodes, without waiting.
std::optional<std::string> take_queued(Subscriber& sub) {
  if (!sub.subscription) return std::nullopt;
  while (auto item = sub.subscription->queue().try_pop()) {
    auto text = ::bus::codec::Codec::decode(*item);
    if (text.ok()) return std::move(text).value();
  }
  return std::nullopt;
}

// Hands every message to `callback` until the subscription ends or the
// callback raises; the callback's result is dropped, never awaited.
Task<Produce> run_task(Handle sub, core::rt::AsyncMutex::Place place, std::shared_ptr<gil::Ref> callback,
                       bool json) {
  auto locking = sub->lock(std::move(place));
  auto guard = co_await std::move(locking);
  for (;;) {
    auto text = std::exchange(guard->returned, std::nullopt);
    if (!text) text = co_await guard->sub.recv_text_until(std::nullopt);
    if (!text) co_return nullptr;
    // Cancelled while it took this message: the next reader gets it.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      guard->returned = std::move(*text);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // The callback runs off the workers; messages already queued go to it
    // under the same hold of the interpreter lock, in order.
    auto message = std::make_shared<std::string>(std::move(*text));
    const auto args_of = [json](const std::string& t) {
      py::object arg = json ? json_value(t) : py::object(py::str(t));
      return gil::Ref::steal(PyTuple_Pack(1, arg.ptr()));
    };
    utils::PyCall call;
    call.callable = callback;
    call.args = [message, args_of]() { return args_of(*message); };
    call.more = [sub = &guard->sub, args_of, batch = std::size_t{1}]() mutable {
      if (batch++ == kBatch) return gil::Ref();
      auto next = take_queued(*sub);
      return next ? args_of(*next) : gil::Ref();
    };
    call.await_result = false;
    call.keep_exception = true;
    auto pending = utils::call_off_workers(std::move(call));
    auto done = co_await std::move(pending);
    if (done.ok()) continue;
    if (!done.error().exception) co_return nullptr;  // the interpreter is going away
    auto failure = std::make_shared<utils::PyError>(std::move(done.error()));
    co_return [failure]() -> py::object { failure->restore(); };
  }
}

// A receive made at the call while nobody else holds the subscriber lock:
// a queued message completes the awaitable at once; otherwise the layer's
// thread hands the next one straight to the future, with no task and no
// worker in between.
struct Wait : std::enable_shared_from_this<Wait> {
  using Queue = ::bus::zenoh::FeedQueue<::bus::codec::Bytes>;
  Handle sub;  // keeps the subscription, and so `queue`, alive
  Queue* queue = nullptr;
  std::shared_ptr<core::rt::AsyncLocked<State>::Guard> guard;
  std::shared_ptr<bridge::Pending> pending;
  std::atomic<std::uint64_t> ticket{0};

  // A Produce delivering `text` that hands it back when the future is gone.
  Produce deliver(std::string text) {
    State* state = &**guard;
    auto make = [](std::string t) -> py::object { return py::str(t); };
    return bridge::hand_over(std::move(guard), std::move(text), std::move(make),
                             [keep = sub, state](std::string back) { state->returned = std::move(back); });
  }

  // Takes messages until one decodes (delivered), the end (None), or an
  // empty queue (then waits for the next on the layer's thread).
  void take(std::optional<::bus::codec::Bytes> item, bool fed) {
    for (;;) {
      if (fed) {
        if (!item) {
          guard.reset();
          pending->complete(nullptr);
          return;
        }
        auto text = ::bus::codec::Codec::decode(*item);
        if (text.ok()) {
          pending->complete(deliver(std::move(text).value()));
          return;
        }
      }
      item.reset();
      auto self = shared_from_this();
      std::uint64_t mine = 0;
      auto taken = queue->take_or_wait(item, [self](std::optional<::bus::codec::Bytes> next) {
        self->take(std::move(next), true);
      }, mine);
      if (taken == Queue::Taken::Waiting) {
        ticket.store(mine);
        return;
      }
      fed = true;
    }
  }
};

py::object recv_now(const Handle& sub, core::rt::AsyncLocked<State>::Guard held, py::handle loop) {
  auto guard = std::make_shared<core::rt::AsyncLocked<State>::Guard>(std::move(held));
  auto ready = [&](Produce p) { return bridge::ready_awaitable(loop, std::move(p)); };
  State& state = **guard;
  if (auto text = std::exchange(state.returned, std::nullopt)) {
    auto make = [](std::string t) -> py::object { return py::str(t); };
    return ready(bridge::hand_over(std::move(guard), std::move(*text), std::move(make),
                                   [sub, st = &state](std::string back) { st->returned = std::move(back); }));
  }
  if (!state.sub.subscription) return ready(nullptr);
  auto& queue = state.sub.subscription->queue();
  while (auto item = queue.try_pop()) {
    auto text = ::bus::codec::Codec::decode(*item);
    if (!text.ok()) continue;
    auto make = [](std::string t) -> py::object { return py::str(t); };
    return ready(bridge::hand_over(std::move(guard), std::move(text).value(), std::move(make),
                                   [sub, st = &state](std::string back) { st->returned = std::move(back); }));
  }
  if (queue.finished()) return ready(nullptr);
  auto wait = std::make_shared<Wait>();
  wait->sub = sub;
  wait->queue = &queue;
  wait->guard = std::move(guard);
  std::weak_ptr<Wait> weak = wait;
  auto [future, pending] = bridge::pending_awaitable(loop, [weak]() {
    // Cancelled while waiting: leave the line without taking a message.
    if (auto w = weak.lock()) w->queue->cancel_wait(w->ticket.load());
  });
  wait->pending = std::move(pending);
  {
    py::gil_scoped_release release;
    wait->take(std::nullopt, false);
  }
  return future;
}

py::object create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string topic = kit::to_str(a[1], "topic");
  return bridge::spawn_awaitable(create_task(std::move(bus), std::move(topic)));
}

py::object recv(PySubscriber& self, const kit::Args&) {
  if (!core::rt::on_worker_thread()) {
    py::object loop = bridge::running_loop();
    if (auto guard = self.inner->try_lock()) return recv_now(self.inner, std::move(*guard), loop);
  }
  return bridge::spawn_awaitable(recv_task(self.inner, self.inner->reserve(), std::nullopt, false));
}

py::object recv_with_timeout_ms(PySubscriber& self, const kit::Args& a, bool json) {
  auto ms = kit::to_int<std::uint64_t>(a[0], "timeout_ms");
  // With the lock free and a message queued, it completes at the call.
  if (!core::rt::on_worker_thread()) {
    py::object loop = bridge::running_loop();
    if (auto guard = self.inner->try_lock()) {
      State& state = **guard;
      auto text = std::exchange(state.returned, std::nullopt);
      if (!text) text = take_queued(state.sub);
      if (text) {
        auto held = std::make_shared<core::rt::AsyncLocked<State>::Guard>(std::move(*guard));
        auto make = [json](std::string t) -> py::object { return json ? json_value(t) : py::object(py::str(t)); };
        return bridge::ready_awaitable(
            loop, bridge::hand_over(std::move(held), std::move(*text), std::move(make),
                                    [sub = self.inner, st = &state](std::string back) { st->returned = std::move(back); }));
      }
    }
  }
  return bridge::spawn_awaitable(recv_task(self.inner, self.inner->reserve(), ms, json));
}

py::object run(PySubscriber& self, const kit::Args& a, bool json) {
  auto callback = std::make_shared<gil::Ref>(gil::Ref::borrow(a[0].ptr()));
  return bridge::spawn_awaitable(run_task(self.inner, self.inner->reserve(), std::move(callback), json));
}

}  // namespace

void define_subscriber(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PySubscriber>(m, "Subscriber", "");
  kit::class_method(cls, "create($cls, bus, topic)\n--\n\n", {"bus", "topic"}, create);
  kit::method(cls, "recv($self)\n--\n\n", {}, recv);
  kit::method(cls, "recv_with_timeout_ms($self, timeout_ms)\n--\n\n", {"timeout_ms"},
              [](PySubscriber& self, const kit::Args& a) { return recv_with_timeout_ms(self, a, false); });
  kit::method(cls, "recv_json_with_timeout_ms($self, timeout_ms)\n--\n\n", {"timeout_ms"},
              [](PySubscriber& self, const kit::Args& a) { return recv_with_timeout_ms(self, a, true); });
  kit::method(cls, "run($self, callback)\n--\n\n", {"callback"},
              [](PySubscriber& self, const kit::Args& a) { return run(self, a, false); });
  kit::method(cls, "run_json($self, callback)\n--\n\n", {"callback"},
              [](PySubscriber& self, const kit::Args& a) { return run(self, a, true); });
}

}  // namespace tvko_native::subscriber
