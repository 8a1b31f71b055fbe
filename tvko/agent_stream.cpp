// Streamed runs: `stream` of "Agent" starts a producer on a snapshot of the
// agent that turns the run's tokens into text items on a channel of 32; the
// "StreamIterator" takes them one `__anext__` at a time; a model call waits
// until the items of the step before are taken; once the iterator is gone,
// the run stops where it is.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "tvko/agent.hpp"
#include "tvko/bridge.hpp"
#include "tvko/classes.hpp"

namespace tvko_native::agent {

namespace agentic = ::agent::agent::agentic;
using bridge::Produce;
using core::json::Value;
using core::rt::Task;
using react::llm::response::StreamToken;

namespace {

// One stream item: a text, the display of a run error, or the text of an
// unrecoverable failure of the producer.
struct Item {
  enum class Kind { Value, Error, Panic };
  Kind kind = Kind::Value;
  std::string text;
};

constexpr std::size_t kItemCapacity = 32;

// The item for a token; nullopt for the tokens that end the run.
std::optional<Item> token_item(StreamToken token) {
  if (auto* t = std::get_if<StreamToken::Text>(&token.v)) return Item{Item::Kind::Value, std::move(t->text)};
  Value v = Value::object();
  if (auto* t = std::get_if<StreamToken::Thinking>(&token.v)) {
    v["text"] = std::move(t->text);
    v["type"] = "thinking";
  } else if (auto* t = std::get_if<StreamToken::ToolCall>(&token.v)) {
    v["args"] = std::move(t->args);
    v["id"] = t->id ? Value(*t->id) : Value(nullptr);
    v["name"] = std::move(t->name);
    v["type"] = "tool_call";
  } else if (auto* t = std::get_if<StreamToken::Usage>(&token.v)) {
    v["completionTokens"] = t->usage.completion_tokens;
    v["promptTokens"] = t->usage.prompt_tokens;
    v["totalTokens"] = t->usage.total_tokens;
    v["type"] = "usage";
  } else {
    return std::nullopt;  // Done, Stopped
  }
  return Item{Item::Kind::Value, core::json::to_string(v)};
}

// The text of an unrecoverable failure, as the bridge shows it.
std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Drives the snapshot's streamed run and forwards its items until the run
// ends, a token ends it, or the iterator is gone. An unrecoverable failure of
// the run is forwarded as the last item, so the iterator does not mistake it
// for the end of the run.
Task<void> produce(std::shared_ptr<NativeAgent> snapshot, Content content, core::rt::Sender<Item> tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  {
    std::optional<agentic::AgentStream> run;
    try {
      run.emplace(snapshot->stream(std::move(content)));
      // The next model call waits until the reader has taken what the run
      // gave before: an unread stream costs no further calls.
      run->set_step_gate([&tx]() -> Task<void> {
        auto draining = tx.drained();
        if (!co_await std::move(draining)) throw boost::system::system_error(boost::asio::error::operation_aborted);
      });
      for (;;) {
        // A dropped iterator stops the run even while it waits for the model.
        auto stepping = run->next();
        auto gone = tx.closed();
        auto raced = co_await (std::move(stepping) || std::move(gone));
        if (raced.index() == 1) break;
        auto next = std::move(std::get<0>(raced));
        if (!next) break;
        std::optional<Item> item;
        if (next->ok()) {
          item = token_item(std::move(*next).value());
          if (!item) break;
        } else {
          item = Item{Item::Kind::Error, next->error().display()};
        }
        auto sending = tx.send(std::move(*item));
        if (!co_await std::move(sending)) break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  snapshot.reset();
  if (failure && !core::rt::is_cancellation(failure)) {
    auto sending = tx.send(Item{Item::Kind::Panic, panic_text(failure)});
    co_await std::move(sending);
  }
}

class PyStreamIterator {
 public:
  struct Slot {
    core::rt::AsyncMutex mutex;
    std::optional<core::rt::Receiver<Item>> receiver;
    std::optional<Item> returned;  // taken by a call whose future was cancelled
    core::rt::JoinHandle<void> producer;  // dropped with the iterator: the run stops where it is
  };

  PyStreamIterator(core::rt::Receiver<Item> rx, core::rt::JoinHandle<void> producer)
      : slot_(std::make_shared<Slot>()) {
    slot_->receiver.emplace(std::move(rx));
    slot_->producer = std::move(producer);
  }
  PyStreamIterator(PyStreamIterator&&) noexcept = default;
  PyStreamIterator& operator=(PyStreamIterator&&) = delete;
  // The run stops as the iterator goes, not once a call still pending on it
  // has seen its own cancellation: a tool that returns meanwhile starts no
  // further step.
  ~PyStreamIterator() {
    if (slot_) slot_->producer.abort();
  }

  // The place in line is taken at the call, so pending calls get consecutive
  // items in the order they were made.
  py::object anext() const { return bridge::spawn_awaitable(next_task(slot_, slot_->mutex.reserve())); }

 private:
  static Produce stop(const char* text) {
    return [text]() -> py::object {
      PyErr_SetString(PyExc_StopAsyncIteration, text);
      throw py::error_already_set();
    };
  }

  static py::object to_python(Item item) {
    switch (item.kind) {
      case Item::Kind::Value:
        return py::str(item.text);
      case Item::Kind::Error:
        PyErr_SetString(PyExc_RuntimeError, item.text.c_str());
        throw py::error_already_set();
      case Item::Kind::Panic:
        PyErr_SetString(bridge::panic_exception_type().ptr(), item.text.c_str());
        throw py::error_already_set();
    }
    return py::none();
  }

  static Task<Produce> next_task(std::shared_ptr<Slot> slot, core::rt::AsyncMutex::Place place) {
    auto locking = core::rt::AsyncMutex::lock(std::move(place));
    auto guard = co_await std::move(locking);
    std::optional<Item> item = std::exchange(slot->returned, std::nullopt);
    if (!item) {
      if (!slot->receiver) co_return stop("Stream exhausted");
      item = co_await slot->receiver->recv();
    }
    if (!item) {
      slot->receiver.reset();
      co_return stop("Stream complete");
    }
    co_return bridge::hand_over(std::move(guard), std::move(*item), &to_python,
                                [slot](Item back) { slot->returned = std::move(back); });
  }

  std::shared_ptr<Slot> slot_;
};

Task<Produce> start_task(std::shared_ptr<AgentCell> cell, Content content) {
  auto snapshot = cell->lock.with([&] { return std::make_shared<NativeAgent>(cell->agent); });
  if (!snapshot) co_return bridge::raise_runtime_error(cell->lock.poisoned_text());
  auto [tx, rx] = core::rt::channel<Item>(kItemCapacity);
  auto producer = core::rt::spawn(produce(std::move(*snapshot), std::move(content), std::move(tx)));
  auto iterator = std::make_shared<PyStreamIterator>(std::move(rx), std::move(producer));
  co_return [iterator]() { return py::cast(std::move(*iterator)); };
}

}  // namespace

py::object start_stream(PyAgent& self, const py::object& task) {
  Content content = py_value_to_content(task);
  return bridge::spawn_awaitable(start_task(self.agent, std::move(content)));
}

void define_stream_iterator(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyStreamIterator>(
      m, "StreamIterator",
      "Async iterator that yields tokens from the agent stream.\n"
      "Implements Python's async iteration protocol (__anext__).");
  cls.def("__aiter__", [](py::object self) { return self; });
  cls.def("__anext__", [](const PyStreamIterator& self) { return self.anext(); });
}

}  // namespace tvko_native::agent
