// Python classes "Query", "QueryStreamIterator", "Queryable" and
// "StreamSender", and the handler adapters that call Python for a queryable.
#include "tvko/query.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bus/codec.hpp"
#include "bus/query.hpp"
#include "bus/zenoh.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_summed.hpp"
#include "core/sync.hpp"
#include "tvko/bridge.hpp"
#include "tvko/bus.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::query {

using ::bus::error::ZenohError;
using ::bus::query::Query;
using ::bus::query::StreamItem;
using ::bus::queryable::QueryableWrapper;
using ::bus::queryable::ReplyItem;
using ::bus::queryable::ReplySender;
using ::bus::queryable::BlockingHandler;
using ::bus::queryable::StreamHandler;
using bridge::Produce;
using core::rt::Task;
using TextResult = core::Result<std::string, ZenohError>;

namespace {

// Matched as a whole string against the error text of a failed call in stream_call. If the wording
// differs by one character, a shutdown is logged and answered like a handler failure.
constexpr const char* kShuttingDown = "RuntimeError: the interpreter is shutting down";

// What a stream handler receives as its second argument. The destructor body runs before the
// member is destroyed, so the fork helper still has a live sender to work on.
struct PyStreamSender {
  ReplySender sender;
  ~PyStreamSender() { bus::leave_after_fork(sender); }
};

// ------------------------------------------------------------- adapters

// Decoding the request, the call and encoding the answer take the
// interpreter lock once, on the serving thread (off the workers).
TextResult json_call(const PyHandler& handler, std::string text) {
  // Held by shared pointer so that copying the closure below copies a pointer and not the whole
  // request text.
  auto request = std::make_shared<std::string>(std::move(text));
  auto make_args = [request]() {
    auto parsed = core::json::parse(*request);
    // A request that is not JSON raises here, before there is an argument tuple to call the
    // handler with.
    if (!parsed.ok()) utils::raise_runtime_error(parsed.error().display());
    py::object value = utils::json_to_py(parsed.value());
    // PyTuple_Pack takes its own reference to the value and returns a new tuple, so the tuple is
    // stolen and the local may go out of scope.
    return gil::Ref::steal(PyTuple_Pack(1, value.ptr()));
  };
  auto encode = [](py::handle r) { return core::json::to_string(utils::py_to_json(r)); };
  auto result = utils::call_python_here_as<std::string>(handler, std::move(make_args), std::move(encode));
  // Failures reach the caller as a query error carrying the failure's text, the same kind of error
  // stream_call sends.
  if (!result.ok()) return core::Err{ZenohError::Query(std::move(result).error())};
  return std::move(result).value();
}

// The handler runs off the workers; a coroutine it returns runs to its end
// there (in a fresh loop, as every callback's does) before the stream ends,
// and its exception ends the stream as a raising handler's does.
Task<void> stream_call(PyHandler handler, std::string text, ReplySender tx) {
  auto request = std::make_shared<std::string>(std::move(text));
  utils::PyCall call;
  call.callable = std::move(handler);
  // The sender is captured by copy because the coroutine needs its own one after the call, to
  // report a failure at the end of the stream.
  call.args = [request, tx]() {
    py::str req(*request);
    py::object sender = py::cast(PyStreamSender{tx});
    return gil::Ref::steal(PyTuple_Pack(2, req.ptr(), sender.ptr()));
  };
  auto pending = utils::call_off_workers(std::move(call));
  auto done = co_await std::move(pending);
  if (done.ok()) co_return;
  std::string failure = std::move(done.error().display);
  // During interpreter shutdown the stream just ends: no log line and no error item for the
  // querier.
  if (failure == kShuttingDown) co_return;
  // After the chunks already sent, the querier sees the failure.
  // Every peer's query runs the handler: one line an interval.
  TVKO_WARN_SUMMED("tvko_native::query", "", 1, [failure](std::uint64_t n) {
    // With n = 1 the line carries only the message; with n = 5 it says the handler failed 5 times
    // and quotes the latest failure. The text is captured by copy since the error reply below
    // still needs it.
    if (n == 1) return "stream handler failed: " + failure;
    return fmt::format("stream handler failed {} times since the last line; the latest: {}", n, failure);
  });
  ReplyItem item = core::Err{ZenohError::Query(failure)};
  auto sending = tx.send(std::move(item));
  co_await std::move(sending);
}

// ---------------------------------------------------------------- Query

struct PyQuery {
  Query inner;
  ~PyQuery() { bus::leave_after_fork(inner); }
};

// The replies still to come, and a reply handed back by a call whose future
// was cancelled before delivery; the next call takes it first.
struct StreamState {
  // Empty once the stream has ended. anext_task clears it, and later calls use that to stop
  // without receiving again.
  std::optional<core::rt::Receiver<StreamItem>> rx;
  // Holds at most one reply. It is older than anything still in the receiver, so it has to be
  // taken before the next receive to keep the order.
  std::optional<StreamItem> returned;
};
using Slot = std::shared_ptr<core::rt::AsyncLocked<StreamState>>;

// The state is shared with the pending anext tasks, so a call already under way keeps it alive
// after Python drops the iterator.
struct PyQueryStreamIterator {
  Slot slot;
  ~PyQueryStreamIterator() { bus::leave_after_fork(slot); }
};

// Gives a closure that raises when it is run, not here. It keeps only the pointer, so the text
// must outlive it; the callers pass string literals.
Produce stop_iteration(const char* text) {
  return [text]() -> py::object { kit::raise(PyExc_StopAsyncIteration, text); };
}

Task<Produce> query_create_task(bus::BusHandle bus, std::string topic) {
  auto finding = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(finding);
  auto making = Query::with_session(std::move(topic), std::move(session));
  Query inner = co_await std::move(making);
  // The Python object is built inside the closure because py::cast needs the interpreter lock,
  // which this coroutine does not take. The other tasks here return their results in the same way.
  co_return [inner]() { return py::cast(PyQuery{inner}); };
}

Task<Produce> query_text_task(Query query, std::string payload, std::optional<std::uint64_t> timeout_ms) {
  // Only a starting value for the result: both branches below overwrite it.
  TextResult reply = core::Err{ZenohError::NotConnected()};
  if (timeout_ms) {
    auto pending = query.query_with_timeout(std::move(payload), std::chrono::duration<std::uint64_t, std::milli>(*timeout_ms));
    reply = co_await std::move(pending);
  } else {
    auto pending = query.query(std::move(payload));
    reply = co_await std::move(pending);
  }
  if (!reply.ok()) co_return bridge::raise_runtime_error(reply.error().display());
  co_return [text = std::move(reply).value()]() { return py::object(py::str(text)); };
}

Task<Produce> stream_text_task(Query query, std::string payload) {
  auto pending = query.stream_channel(std::move(payload));
  auto rx = co_await std::move(pending);
  if (!rx.ok()) co_return bridge::raise_runtime_error(rx.error().display());
  // The receiver starts filled and the returned slot empty, so the first call on the iterator goes
  // straight to receiving.
  auto slot = std::make_shared<Slot::element_type>(StreamState{std::move(rx).value(), std::nullopt});
  co_return [slot]() { return py::cast(PyQueryStreamIterator{slot}); };
}

// One step of the iterator. The lock is taken at the place reserved by the caller and kept while
// waiting for a reply, so later calls queue behind this one and cannot overtake it.
Task<Produce> anext_task(Slot slot, core::rt::AsyncMutex::Place place) {
  auto locking = slot->lock(std::move(place));
  auto guard = co_await std::move(locking);
  // Taking the value also empties the slot, so a handed-back reply is delivered once.
  auto item = std::exchange(guard->returned, std::nullopt);
  if (!item) {
    if (!guard->rx) co_return stop_iteration("Stream exhausted");
    item = co_await guard->rx->recv();
  }
  // No item from the receiver means the stream is over. Dropping the receiver makes later calls
  // stop at the check above. With two replies, calls one and two return them, the third stops with
  // "Stream complete" and the fourth with "Stream exhausted".
  if (!item) {
    guard->rx.reset();
    co_return stop_iteration("Stream complete");
  }
  // An error reply or an undecodable one raises RuntimeError for this call only. The receiver
  // stays in place, so the next call goes on with the following reply.
  auto make = [](StreamItem reply) -> py::object {
    if (!reply.ok()) kit::raise(PyExc_RuntimeError, reply.error().display());
    auto text = ::bus::codec::Codec::decode(reply.value());
    if (!text.ok()) kit::raise(PyExc_RuntimeError, text.error().display());
    return py::str(text.value());
  };
  // The address is taken before the guard is moved away. It stays valid in the callback because
  // the callback also captures the slot, which owns the state.
  StreamState* state = &*guard;
  co_return bridge::hand_over(std::move(guard), std::move(*item), std::move(make),
                              [slot, state](StreamItem back) { state->returned = std::move(back); });
}

// The first successful reply of a get sent at the call, handed by the layer's
// thread straight to the future (no task, no worker).
class FirstReply final : public ::bus::zenoh::ReplySink {
 public:
  // The future is completed in one of two ways: by settle once both flags are set, or by refuse
  // when the get could not be sent.
  explicit FirstReply(std::shared_ptr<bridge::Pending> pending) : pending_(std::move(pending)) {}

  void reply(::bus::zenoh::ReplyItem& item) override {
    // Error replies do not finish the query. Those that refused_reply does not recognise are
    // skipped, and of the others the first text is kept in case no success arrives.
    if (!item.ok) {
      auto refused = ::bus::query::refused_reply(item.payload);
      if (!refused) return;
      std::lock_guard lock(mutex_);
      if (!refused_) refused_ = std::move(refused);
      return;
    }
    std::lock_guard lock(mutex_);
    // Later successes are dropped. For an error followed by "a" and "b", the future gets "a", and
    // only after the query has ended.
    if (!first_) first_ = std::move(item.payload);
  }
  void end() override { settle(&FirstReply::ended_); }
  // The get is on its way: the end completes the future from now on.
  void arm() { settle(&FirstReply::armed_); }
  // Completes the future directly. The sink was not armed on this path, so an end call, earlier or
  // later, finds armed_ false and cannot complete it a second time.
  void refuse(const std::string& text) {
    pending_->complete(bridge::raise_runtime_error(ZenohError::Session(text).display()));
  }

 private:
  // Called once by arm and once by end, in either order and possibly from different threads. Under
  // the mutex the first call only sets its flag and leaves; the second sees both flags and
  // completes the future.
  void settle(bool FirstReply::*flag) {
    std::optional<::bus::codec::Bytes> first;
    std::optional<std::string> refused;
    {
      std::lock_guard lock(mutex_);
      this->*flag = true;
      if (!armed_ || !ended_) return;
      // The results are moved out under the lock so that decoding and completing the future happen
      // after it is released.
      first = std::move(first_);
      refused = std::move(refused_);
    }
    // A successful reply wins over a refusal even if the refusal came first. Without either, the
    // error says that there were no replies.
    if (!first) {
      std::string why = refused ? std::move(*refused) : std::string(::bus::query::kNoReplies);
      pending_->complete(bridge::raise_runtime_error(ZenohError::Query(std::move(why)).display()));
      return;
    }
    auto text = ::bus::codec::Codec::decode(*first);
    if (!text.ok()) {
      pending_->complete(bridge::raise_runtime_error(ZenohError::Serialization(text.error().display()).display()));
      return;
    }
    pending_->complete([t = std::move(text).value()]() { return py::object(py::str(t)); });
  }

  std::shared_ptr<bridge::Pending> pending_;
  core::sync::Mutex mutex_;
  std::optional<::bus::codec::Bytes> first_;
  std::optional<std::string> refused_;  // a serving side's reply that could not be sent
  bool armed_ = false;
  bool ended_ = false;
};

// Sends the query at the call, without the interpreter lock; the future
// completes when the layer ends the query.
py::object query_now(const Query& query, std::string payload, std::optional<std::uint64_t> timeout_ms,
                     py::handle loop) {
  // Encoding and the session check come before the pending future is made, so these failures
  // return an awaitable that is already finished and nothing is sent.
  auto encoded = ::bus::codec::Codec::encode(payload);
  if (!encoded.ok()) {
    return bridge::ready_awaitable(
        loop, bridge::raise_runtime_error(ZenohError::Serialization(encoded.error().display()).display()));
  }
  if (!query.session) return bridge::ready_awaitable(loop, bridge::raise_runtime_error(ZenohError::NotConnected().display()));
  // Stays empty when the caller gave no timeout, and the get is then sent without a value of its
  // own.
  std::optional<std::uint64_t> ms;
  if (timeout_ms) ms = ::bus::query::QueryTimeout::from(std::chrono::duration<std::uint64_t, std::milli>(*timeout_ms)).ms;
  auto [future, pending] = bridge::pending_awaitable(loop);
  auto sink = std::make_shared<FirstReply>(std::move(pending));
  core::Status<std::string> sent = core::Unit{};
  {
    // The lock is released only around the send and is held again before the sink is armed or
    // refused. The query and the encoded bytes are used by reference, so they must stay alive
    // through this block.
    py::gil_scoped_release release;
    sent = ::bus::zenoh::get_into(*query.session, query.key, encoded.value(), ms, sink);
  }
  if (sent.ok()) {
    // If the layer ended the query before the send returned, this call is the one that completes
    // the future.
    sink->arm();
  } else {
    sink->refuse(sent.error());
  }
  return future;
}

py::object query_create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string topic = kit::to_str(a[1], "topic");
  return bridge::spawn_awaitable(query_create_task(std::move(bus), std::move(topic)));
}

// A worker thread (a callback running there) queries from a task instead.
py::object query_text_any(const Query& query, std::string payload, std::optional<std::uint64_t> timeout_ms) {
  if (core::rt::on_worker_thread()) return bridge::spawn_awaitable(query_text_task(query, std::move(payload), timeout_ms));
  // The loop is looked up only on this path; the task path above does not pass one.
  return query_now(query, std::move(payload), timeout_ms, bridge::running_loop());
}

py::object query_text(PyQuery& self, const kit::Args& a) {
  std::string payload = kit::to_str(a[0], "payload");
  return query_text_any(self.inner, std::move(payload), std::nullopt);
}

py::object query_text_timeout_ms(PyQuery& self, const kit::Args& a) {
  std::string payload = kit::to_str(a[0], "payload");
  auto ms = kit::to_int<std::uint64_t>(a[1], "timeout_ms");
  return query_text_any(self.inner, std::move(payload), ms);
}

py::object stream_text(PyQuery& self, const kit::Args& a) {
  std::string payload = kit::to_str(a[0], "payload");
  return bridge::spawn_awaitable(stream_text_task(self.inner, std::move(payload)));
}

// ------------------------------------------------------------ Queryable

using WrapperHandle = std::shared_ptr<core::rt::AsyncLocked<QueryableWrapper>>;

// The wrapper sits behind an async lock because start and the run methods each change it from
// their own task.
struct PyQueryable {
  WrapperHandle inner;
  ~PyQueryable() { bus::leave_after_fork(inner); }
};

// Chooses which adapter run_task puts around the Python handler.
enum class Kind { Text, Json, Stream };

Task<Produce> queryable_create_task(bus::BusHandle bus, std::string topic, PyHandler handler) {
  auto finding = bus::session_from_bus(std::move(bus));
  auto session = co_await std::move(finding);
  QueryableWrapper wrapper = text_queryable(std::move(topic), std::move(handler));
  // The queryable is declared before the Python object exists, so a failed declaration surfaces
  // from awaiting create and no Queryable is handed out.
  auto declared = co_await wrapper.init(session);
  if (!declared.ok()) co_return bridge::raise_runtime_error(declared.error().display());
  session.reset();
  auto inner = std::make_shared<WrapperHandle::element_type>(std::move(wrapper));
  co_return [inner]() { return py::cast(PyQueryable{inner}); };
}

// Starts with the handler that create installed: the caller's, or the echo when none was given.
Task<Produce> start_task(WrapperHandle inner) {
  auto guard = co_await inner->lock();
  auto ran = guard->run();
  if (!ran.ok()) co_return bridge::raise_runtime_error(ran.error().display());
  co_return nullptr;
}

Task<Produce> run_task(WrapperHandle inner, Kind kind, PyHandler handler) {
  auto guard = co_await inner->lock();
  // Checked before the handler is replaced, so a queryable already started keeps the one it has.
  // The lock is held from here through run, so no other start or run on this object can slip in
  // between.
  if (guard->is_started()) co_return bridge::raise_runtime_error(ZenohError::AlreadyStarted().display());
  switch (kind) {
    case Kind::Text: guard->set_handler(text_handler_adapter(std::move(handler))); break;
    case Kind::Json: guard->set_handler(json_handler_adapter(std::move(handler))); break;
    case Kind::Stream: guard->set_stream_handler(stream_handler_adapter(std::move(handler))); break;
  }
  auto ran = guard->run();
  if (!ran.ok()) co_return bridge::raise_runtime_error(ran.error().display());
  co_return nullptr;
}

py::object queryable_create(const kit::Args& a) {
  auto bus = bus::bus_arg(a[0], "bus");
  std::string topic = kit::to_str(a[1], "topic");
  // None becomes a null handler, which text_queryable turns into the echo. The reference is taken
  // here, while the interpreter lock is held, and not in the task.
  PyHandler handler = a[2].is_none() ? nullptr : keep_handler(a[2].ptr());
  return bridge::spawn_awaitable(queryable_create_task(std::move(bus), std::move(topic), std::move(handler)));
}

py::object queryable_run(PyQueryable& self, const kit::Args& a, Kind kind) {
  return bridge::spawn_awaitable(run_task(self.inner, kind, keep_handler(a[0].ptr())));
}

// --------------------------------------------------------- StreamSender

// Waits for room without the interpreter lock; only a thread of the task
// runtime may wait here.
void sender_send(PyStreamSender& self, const kit::Args& a) {
  // The chunk is copied out of the Python str first, so the wait below touches no Python object.
  std::string chunk = kit::to_str(a[0], "chunk");
  if (!core::rt::on_runtime_thread()) {
    kit::raise_panic("StreamSender.send must be called on a thread of the task runtime");
  }
  // The limit applies to the encoded size, not the length of the text. Checking before the send
  // lets the handler get a RuntimeError at once, with nothing queued.
  if (auto why = ::bus::zenoh::over_limit(::bus::codec::Codec::encoded_size(chunk.size()))) {
    kit::raise(PyExc_RuntimeError, *why);
  }
  bool sent = false;
  {
    py::gil_scoped_release release;
    sent = self.sender.blocking_send(ReplyItem(std::move(chunk)));
  }
  // Raised only after the release scope has closed, since setting a Python exception needs the
  // interpreter lock.
  if (!sent) kit::raise(PyExc_RuntimeError, "channel closed");
}

}  // namespace

// The form declared in the header for other callers: no timeout, otherwise the same path as the
// Python method.
py::object query_text_any(const Query& query, std::string payload) {
  return query_text_any(query, std::move(payload), std::nullopt);
}

PyHandler keep_handler(PyObject* handler) { return std::make_shared<gil::Ref>(gil::Ref::borrow(handler)); }

BlockingHandler text_handler_adapter(PyHandler handler) {
  return [handler = std::move(handler)](std::string text) {
    return utils::invoke_python_string_handler_here(handler, std::move(text));
  };
}

// Only builds the wrapper and sets its handler. Declaring it on a session and running it are left
// to the caller, as queryable_create_task and start_task do.
QueryableWrapper text_queryable(std::string key, PyHandler handler) {
  QueryableWrapper wrapper(std::move(key));
  if (handler) {
    wrapper.set_handler(text_handler_adapter(std::move(handler)));
  } else {
    wrapper.set_handler(::bus::queryable::echo_handler());
  }
  return wrapper;
}

BlockingHandler json_handler_adapter(PyHandler handler) {
  return [handler = std::move(handler)](std::string text) { return json_call(handler, std::move(text)); };
}

StreamHandler stream_handler_adapter(PyHandler handler) {
  return [handler = std::move(handler)](std::string text, ReplySender tx) {
    // The handler is copied into each call's coroutine, so a stream still running keeps its
    // callback even if the adapter is replaced or destroyed.
    return stream_call(handler, std::move(text), std::move(tx));
  };
}

void define_query(py::module_& m) {
  py::options options;
  // Lasts as long as the options object in this function. The docstrings carry their own signature
  // line, which pybind11 would otherwise precede with a generated one.
  options.disable_function_signatures();
  auto cls = kit::define_class<PyQuery>(m, "Query", "");
  kit::class_method(cls, "create($cls, bus, topic)\n--\n\n", {"bus", "topic"}, query_create);
  kit::method(cls, "topic($self)\n--\n\n", {}, [](PyQuery& self, const kit::Args&) { return py::str(self.inner.key); });
  bus::method(cls, "query_text($self, payload)\n--\n\n", {"payload"}, query_text);
  bus::method(cls, "query_text_timeout_ms($self, payload, timeout_ms)\n--\n\n", {"payload", "timeout_ms"},
              query_text_timeout_ms);
  bus::method(cls, "stream_text($self, payload)\n--\n\n", {"payload"}, stream_text);
}

void define_query_stream_iterator(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyQueryStreamIterator>(m, "QueryStreamIterator",
                                                      "Async iterator that yields query results one at a time.");
  // Returns the same object, so several loops over one iterator share its state and split the
  // replies between them.
  cls.def("__aiter__", [](py::object self) { return self; }, "__aiter__($self, /)\n--\n\n");
  // The place in line is taken at the call: pending calls get replies in order.
  cls.def("__anext__",
          [](PyQueryStreamIterator& self) {
            bus::refuse_after_fork();
            // The reservation is made while Python is still inside the call. Inside the task it
            // would follow the order in which tasks happen to start.
            return bridge::spawn_awaitable(anext_task(self.slot, self.slot->reserve()));
          },
          "__anext__($self, /)\n--\n\n");
}

void define_queryable(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyQueryable>(m, "Queryable", "");
  // The handler may be left out, and queryable_create then installs the echo.
  kit::class_method(cls, "create($cls, bus, topic, handler=None)\n--\n\n", {"bus", "topic", kit::opt("handler")},
                    queryable_create);
  bus::method(cls, "start($self)\n--\n\n", {},
              [](PyQueryable& self, const kit::Args&) { return bridge::spawn_awaitable(start_task(self.inner)); });
  // The three run methods differ only in the kind they pass; the started check and the locking are
  // common to all of them in run_task.
  bus::method(cls, "run($self, handler)\n--\n\n", {"handler"},
              [](PyQueryable& self, const kit::Args& a) { return queryable_run(self, a, Kind::Text); });
  bus::method(cls, "run_json($self, handler)\n--\n\n", {"handler"},
              [](PyQueryable& self, const kit::Args& a) { return queryable_run(self, a, Kind::Json); });
  bus::method(cls, "run_stream($self, handler)\n--\n\n", {"handler"},
              [](PyQueryable& self, const kit::Args& a) { return queryable_run(self, a, Kind::Stream); });
}

void define_stream_sender(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // No constructor is registered here: instances are made by stream_call, one for each handler
  // call.
  auto cls = kit::define_class<PyStreamSender>(m, "StreamSender",
                                               "Python-exposed sender for streaming query replies.\n"
                                               "Python handlers call `sender.send(chunk)` to push replies.");
  bus::method(cls, "send($self, chunk)\n--\n\n", {"chunk"}, sender_send);
  kit::method(cls, "close($self)\n--\n\n", {}, [](PyStreamSender&, const kit::Args&) {});
}

}  // namespace tvko_native::query
