// Python class "Subscriber": one declared subscription behind the subscriber
// lock (an asynchronous mutex), held by every receiving method while it waits.
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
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

// The subscription. A message a receive took and did not hand over (its
// future was cancelled first, or a run loop stopped) goes back to the front
// of the subscription's queue (give_back), where the next receive finds it.
struct State {
  Subscriber sub;
};
using Handle = std::shared_ptr<core::rt::AsyncLocked<State>>;
using Deadline = std::optional<core::rt::Clock::time_point>;

struct PySubscriber {
  Handle inner;
  // The receives made through this object (see bridge::Line).
  std::shared_ptr<bridge::Line> line = std::make_shared<bridge::Line>();
  ~PySubscriber() { bus::leave_after_fork(inner, line); }
};

Deadline after_ms(std::uint64_t ms) {
  return core::rt::deadline_after(std::chrono::duration<std::uint64_t, std::milli>(ms));
}

using Guard = core::rt::AsyncLocked<State>::Guard;

// The text read as one JSON value and converted; RuntimeError with the
// reader's message when it is not JSON. Needs the interpreter lock.
py::object json_value(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) utils::raise_runtime_error(parsed.error().display());
  return utils::json_to_py(parsed.value());
}

// The Python value of a message: str (a plain copy for a text known to be
// ASCII), or the converted JSON value.
py::object value_of(std::string_view text, bool json, bool ascii = false) {
  if (json) return json_value(text);
  const auto size = static_cast<Py_ssize_t>(text.size());
  PyObject* str = ascii ? PyUnicode_New(size, 127) : PyUnicode_DecodeUTF8(text.data(), size, nullptr);
  if (str == nullptr) throw py::error_already_set();
  if (ascii) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  return py::reinterpret_steal<py::object>(str);
}

// The same for a decoded sample, copied once from where it was received.
py::object value_of(const ::bus::zenoh::Sample& sample, bool json) {
  if (sample.contiguous()) return value_of(sample.text(), json, sample.ascii);
  if (json) return json_value(sample.text_copy());
  // A text in several pieces is ASCII (others were joined when decoded).
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(sample.text_len), 127);
  if (str == nullptr) throw py::error_already_set();
  auto* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str));
  sample.each_piece([&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
  return py::reinterpret_steal<py::object>(str);
}

// A spent sample's memory goes back to the layer's side; a kept payload goes
// back to the layer.
void recycle(Subscriber& sub, ::bus::zenoh::Sample&& spent) {
  if (sub.subscription && !spent.kept) sub.subscription->queue().recycle(std::move(spent));
}

// Gives back messages taken and not handed over: the front of the queue.
void give_back(Subscriber& sub, std::deque<::bus::zenoh::Sample>& taken) {
  if (sub.subscription) sub.subscription->queue().put_back(taken);
  taken.clear();
}

// A Produce delivering `sample` (decoded), taken under `keep` (the subscriber
// lock): when the future is gone before delivery, the message goes back.
template <class Keep>
Produce hand_sample(Keep keep, State& state, Handle sub, ::bus::zenoh::Sample sample, bool json) {
  using Sample = ::bus::zenoh::Sample;
  auto make = [json, sub, st = &state](Sample s) {
    py::object value = value_of(s, json);
    recycle(st->sub, std::move(s));
    return value;
  };
  return bridge::hand_over(std::move(keep), std::move(sample), std::move(make), [sub, st = &state](Sample back) {
    std::deque<Sample> taken;
    taken.push_back(std::move(back));
    give_back(st->sub, taken);
  });
}

// The next queued message that decoded, without waiting.
std::optional<::bus::zenoh::Sample> take_queued(Subscriber& sub) {
  if (!sub.subscription) return std::nullopt;
  auto& queue = sub.subscription->queue();
  while (auto item = queue.try_pop()) {
    if (item->ready()) return item;
  }
  return std::nullopt;
}

Task<Produce> create_task(bus::BusHandle bus, std::string topic) {
  auto finding = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(finding);
  auto making = Subscriber::with_session(std::move(topic), std::move(session));
  auto made = co_await std::move(making);
  if (!made.ok()) co_return bridge::raise_runtime_error(made.error().display());
  auto handle = std::make_shared<core::rt::AsyncLocked<State>>(State{std::move(made).value()});
  co_return [handle]() { return py::cast(PySubscriber{handle}); };
}

// The time-out starts once the lock is held. The place in line is taken at
// the call, so pending calls get messages in the order they were made.
Task<Produce> recv_task(Handle sub, core::rt::AsyncMutex::Place place, std::optional<std::uint64_t> timeout_ms,
                        bool json) {
  auto locking = sub->lock(std::move(place));
  auto guard = co_await std::move(locking);
  Deadline deadline;
  if (timeout_ms) deadline = after_ms(*timeout_ms);
  auto sample = co_await guard->sub.recv_sample_until(deadline);
  if (!sample) co_return nullptr;
  State& state = *guard;
  co_return hand_sample(std::move(guard), state, sub, std::move(*sample), json);
}

// Messages a run loop hands over per hold of the interpreter lock, at most.
constexpr std::size_t kBatch = 256;

// How long a run loop's thread waits for the next message itself before it
// leaves the wait to the runtime (which holds no thread while waiting).
constexpr auto kLinger = std::chrono::milliseconds(2);

// Messages a run loop took from the queue, waiting for the callback: the one
// it waited for, and those it took after it without the interpreter lock.
// What is left when the loop stops (cancelled, before or during the call;
// the callback raised) goes back to the front of the queue.
//
// A large ASCII text goes to the callback as a str that was filled without
// the lock: a str handed over earlier that the callback let go of (nothing
// else holds it, it was never hashed) is reused for a text of its length.
// Other texts are copied into a new str under the lock.
struct Staged {
  // Bytes staged at once, at most: large messages go to the callback a few
  // per hold of the interpreter lock. Also the most kept in reusable strs.
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  // Texts this large may go into a reused str.
  static constexpr std::size_t kReuseFrom = ::bus::zenoh::kKeepFrom;
  using Sample = ::bus::zenoh::Sample;

  Staged(Subscriber& sub, bool json) : sub(sub), json(json) {}
  ~Staged() { give_back(sub, items); }
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;

  // The message the loop waited for: handed over first.
  void hold(Sample first) {
    items.push_back(std::move(first));
    strs.emplace_back();
  }

  // Waits up to kLinger for messages, then takes up to kBatch (or kBytes)
  // that decoded, and fills what it can into reused strs. False when there
  // are none.
  bool fill() {
    if (!sub.subscription) return false;
    auto& queue = sub.subscription->queue();
    if (!queue.wait_ready(std::chrono::steady_clock::now() + kLinger)) return false;
    std::size_t bytes = 0;
    while (items.size() < kBatch && bytes < kBytes) {
      auto item = queue.try_pop();
      if (!item) break;
      gil::Ref str;
      if (may_reuse(*item) && item->locate()) str = fill_spare(*item);
      if (!str) {
        if (!item->ready()) continue;
        // A kept payload was read by its decode just now.
        if (!item->kept && item->size() >= ::bus::zenoh::kReadAheadFrom) warm(*item);
      }
      bytes += item->size();
      items.push_back(std::move(*item));
      strs.push_back(std::move(str));
    }
    return !items.empty();
  }

  // With the lock: the argument tuple for the next message, or none when
  // every staged one is handed over.
  gil::Ref next() {
    reclaim();
    while (!items.empty()) {
      Sample item = std::move(items.front());
      gil::Ref str = std::move(strs.front());
      items.pop_front();
      strs.pop_front();
      py::object value;
      if (str) {
        value = py::reinterpret_steal<py::object>(str.release());
      } else if (item.ready()) {
        value = value_of(item, json);
      }
      subscriber::recycle(sub, std::move(item));
      if (!value) continue;
      gil::Ref args = gil::Ref::steal(PyTuple_Pack(1, value.ptr()));
      if (!args) throw py::error_already_set();
      if (reusable(value.ptr())) lent = gil::Ref::borrow(value.ptr());
      return args;
    }
    return gil::Ref();
  }

 private:
  Subscriber& sub;
  const bool json;
  std::deque<Sample> items;
  std::deque<gil::Ref> strs;     // per item: its str, filled in already, or none
  std::vector<gil::Ref> spares;  // strs to reuse
  std::size_t spare_bytes = 0;
  gil::Ref lent;  // the last str handed over, reused once let go of

  bool may_reuse(const Sample& item) const {
    return !json && item.size() >= kReuseFrom && !spares.empty() && (item.kept ? !item.checked : item.ascii);
  }

  static bool reusable(PyObject* str) {
    return PyUnicode_CheckExact(str) && PyUnicode_IS_COMPACT_ASCII(str) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) >= kReuseFrom;
  }

  // With the lock: keeps the str handed over last for reuse when nothing
  // else holds it and nothing was cached on it (as CPython's own in-place
  // string changes require).
  void reclaim() {
    if (!lent) return;
    PyObject* str = lent.get();
    const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    bool unshared = Py_REFCNT(str) == 1 && reinterpret_cast<PyASCIIObject*>(str)->hash == -1 &&
                    !PyUnicode_CHECK_INTERNED(str);
#if PY_VERSION_HEX < 0x030C0000
    unshared = unshared && reinterpret_cast<PyASCIIObject*>(str)->wstr == nullptr;
#endif
    if (unshared && spare_bytes + size <= kBytes) {
      spare_bytes += size;
      spares.push_back(std::move(lent));
    }
    lent.reset();
  }

  // Without the lock: copies the text into a spare str of its length,
  // checking it in the same pass. None when there is no such str, or the
  // text is not ASCII (then decoded as any other).
  gil::Ref fill_spare(Sample& item) {
    for (std::size_t i = 0; i < spares.size(); ++i) {
      PyObject* str = spares[i].get();
      if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) != item.text_len) continue;
      if (!item.copy_ascii(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)))) return gil::Ref();
      gil::Ref out = std::move(spares[i]);
      spares[i] = std::move(spares.back());
      spares.pop_back();
      spare_bytes -= item.text_len;
      return out;
    }
    return gil::Ref();
  }

  // Reads a large text once, without the interpreter lock, so that its copy
  // into a str under the lock reads this thread's cache.
  static void warm(const Sample& item) {
    unsigned char sum = 0;
    item.each_piece([&sum](std::string_view piece) {
      for (std::size_t i = 0; i < piece.size(); i += 64) sum ^= static_cast<unsigned char>(piece[i]);
    });
    asm volatile("" : : "r"(sum));
  }
};

// Hands every message to `callback` until the subscription ends or the
// callback raises. An awaitable it returns runs to its end (on a fresh loop
// of the callback's thread) before the next message is handed over, and its
// exception ends the loop as a raising callback's does.
Task<Produce> run_task(Handle sub, core::rt::AsyncMutex::Place place, std::shared_ptr<gil::Ref> callback,
                       bool json) {
  auto locking = sub->lock(std::move(place));
  auto guard = co_await std::move(locking);
  for (;;) {
    auto sample = co_await guard->sub.recv_sample_until(std::nullopt);
    if (!sample) co_return nullptr;
    // From here the message is staged: if the loop stops before the callback
    // has it (a cancel at any await below, or before the job starts), it
    // goes back for the next reader, ahead of later ones. The frame drops
    // `staged` before `guard`, so it is back before the lock is let go.
    auto staged = std::make_shared<Staged>(guard->sub, json);
    staged->hold(std::move(*sample));
    sample.reset();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // The callback runs off the workers. Messages queued meanwhile follow in
    // order under the same hold of the interpreter lock, decoded before it
    // is taken; while they keep coming, that thread waits for them itself.
    utils::PyCall call;
    call.callable = callback;
    call.args = [staged]() { return staged->next(); };
    call.more = [staged]() { return staged->next(); };
    call.wait_more = [staged]() { return staged->fill(); };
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
// the layer's thread hands the next message straight to the future, with no
// task and no worker in between.
struct Wait : std::enable_shared_from_this<Wait> {
  using Queue = ::bus::zenoh::FeedQueue<::bus::zenoh::Sample>;
  Handle sub;  // keeps the subscription, and so `queue`, alive
  Queue* queue = nullptr;
  std::shared_ptr<Guard> guard;
  std::shared_ptr<bridge::Pending> pending;
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<bool> cancelled{false};

  // Cancelled while waiting: leave the line without taking a message.
  void cancel() {
    cancelled.store(true);
    queue->cancel_wait(ticket.load());
  }

  // Takes messages until one decodes (delivered), the end (None), or an
  // empty queue (then waits for the next on the layer's thread).
  void take(std::optional<::bus::zenoh::Sample> item, bool fed) {
    for (;;) {
      if (fed) {
        if (!item) {
          guard.reset();
          pending->complete(nullptr);
          return;
        }
        if (item->ready()) {
          State& state = **guard;
          pending->complete(hand_sample(std::move(guard), state, sub, std::move(*item), false));
          return;
        }
      }
      item.reset();
      auto self = shared_from_this();
      std::uint64_t mine = 0;
      auto taken = queue->take_or_wait(item, [self](std::optional<::bus::zenoh::Sample> next) {
        self->take(std::move(next), true);
      }, mine);
      if (taken == Queue::Taken::Waiting) {
        ticket.store(mine);
        // A cancellation that came before the ticket was known.
        if (cancelled.load()) queue->cancel_wait(mine);
        return;
      }
      fed = true;
    }
  }
};

// With the subscriber lock held at the call: a message handed back or
// already queued completes the awaitable on the loop's next turn (and goes
// back when the awaitable was dropped by then).
std::optional<py::object> take_now(const Handle& sub, std::shared_ptr<Guard>& guard, py::handle loop, bool json) {
  State& state = **guard;
  auto sample = take_queued(state.sub);
  if (!sample) return std::nullopt;
  return bridge::handed_awaitable(loop, hand_sample(std::move(guard), state, sub, std::move(*sample), json));
}

py::object recv_now(const Handle& sub, bridge::Line& line, Guard held, py::handle loop) {
  auto guard = std::make_shared<Guard>(std::move(held));
  if (auto ready = take_now(sub, guard, loop, false)) return std::move(*ready);
  State& state = **guard;
  if (!state.sub.subscription || state.sub.subscription->queue().finished()) {
    return bridge::ready_awaitable(loop, nullptr);
  }
  auto wait = std::make_shared<Wait>();
  wait->sub = sub;
  wait->queue = &state.sub.subscription->queue();
  wait->guard = std::move(guard);
  std::weak_ptr<Wait> weak = wait;
  auto [future, pending] = bridge::pending_awaitable(
      loop,
      [weak]() {
        if (auto w = weak.lock()) w->cancel();
      },
      &line);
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
  self.line->give_up_dropped();
  if (!core::rt::on_worker_thread()) {
    py::object loop = bridge::running_loop();
    if (auto guard = self.inner->try_lock()) return recv_now(self.inner, *self.line, std::move(*guard), loop);
  }
  return bridge::spawn_awaitable(recv_task(self.inner, self.inner->reserve(), std::nullopt, false), self.line.get());
}

py::object recv_with_timeout_ms(PySubscriber& self, const kit::Args& a, bool json) {
  auto ms = kit::to_int<std::uint64_t>(a[0], "timeout_ms");
  self.line->give_up_dropped();
  // With the lock free and a message queued, it takes it at the call.
  if (!core::rt::on_worker_thread()) {
    py::object loop = bridge::running_loop();
    if (auto held = self.inner->try_lock()) {
      auto guard = std::make_shared<Guard>(std::move(*held));
      if (auto ready = take_now(self.inner, guard, loop, json)) return std::move(*ready);
    }
  }
  return bridge::spawn_awaitable(recv_task(self.inner, self.inner->reserve(), ms, json), self.line.get());
}

py::object run(PySubscriber& self, const kit::Args& a, bool json) {
  auto callback = std::make_shared<gil::Ref>(gil::Ref::borrow(a[0].ptr()));
  self.line->give_up_dropped();
  return bridge::spawn_awaitable(run_task(self.inner, self.inner->reserve(), std::move(callback), json));
}

}  // namespace

void define_subscriber(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PySubscriber>(m, "Subscriber", "");
  kit::class_method(cls, "create($cls, bus, topic)\n--\n\n", {"bus", "topic"}, create);
  bus::method(cls, "recv($self)\n--\n\n", {}, recv);
  bus::method(cls, "recv_with_timeout_ms($self, timeout_ms)\n--\n\n", {"timeout_ms"},
              [](PySubscriber& self, const kit::Args& a) { return recv_with_timeout_ms(self, a, false); });
  bus::method(cls, "recv_json_with_timeout_ms($self, timeout_ms)\n--\n\n", {"timeout_ms"},
              [](PySubscriber& self, const kit::Args& a) { return recv_with_timeout_ms(self, a, true); });
  bus::method(cls, "run($self, callback)\n--\n\n", {"callback"},
              [](PySubscriber& self, const kit::Args& a) { return run(self, a, false); });
  bus::method(cls, "run_json($self, callback)\n--\n\n", {"callback"},
              [](PySubscriber& self, const kit::Args& a) { return run(self, a, true); });
}

}  // namespace tvko_native::subscriber
