// Test-only module: native awaitables that let tests observe the bridge, the
// runtime and the shared conversions without touching `tvko_native` itself.
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <memory>

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "tvko/bridge.hpp"
#include "tvko/content.hpp"
#include "tvko/logging.hpp"
#include "tvko/utils.hpp"

namespace py = pybind11;
using tvko_native::bridge::Produce;
using tvko_native::bridge::spawn_awaitable;
namespace rt = core::rt;

namespace {

// Records what happened to a native task.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

rt::Task<Produce> sleeper(std::shared_ptr<Probe> probe, std::int64_t ms, std::int64_t value) {
  probe->started = true;
  try {
    co_await rt::sleep(std::chrono::milliseconds(ms));
  } catch (const boost::system::system_error&) {
    probe->cancelled = true;
    throw;
  }
  probe->finished = true;
  co_return [value]() -> py::object { return py::int_(value); };
}

}  // namespace

PYBIND11_MODULE(_tvko_testing, m) {
  py::class_<Probe, std::shared_ptr<Probe>>(m, "Probe")
      .def(py::init<>())
      .def_property_readonly("started", [](const Probe& p) { return p.started.load(); })
      .def_property_readonly("cancelled", [](const Probe& p) { return p.cancelled.load(); })
      .def_property_readonly("finished", [](const Probe& p) { return p.finished.load(); });

  m.def("sleep", [](std::shared_ptr<Probe> probe, std::int64_t ms, std::int64_t value) {
    return spawn_awaitable(sleeper(std::move(probe), ms, value));
  });
  // Finishes after `ms`, or at once when cancelled, with a result that holds
  // `obj`: what a run of a closed loop completes with.
  m.def("hold_past_cancel", [](py::object obj, std::int64_t ms) {
    auto held = std::make_shared<tvko_native::gil::Ref>(tvko_native::gil::Ref::borrow(obj.ptr()));
    return spawn_awaitable([](std::shared_ptr<tvko_native::gil::Ref> held, std::int64_t ms) -> rt::Task<Produce> {
      try {
        co_await rt::sleep(std::chrono::milliseconds(ms));
      } catch (const boost::system::system_error&) {
      }
      co_return [held = std::move(held)]() -> py::object { return py::reinterpret_borrow<py::object>(held->get()); };
    }(std::move(held), ms));
  });
  m.def("noop", [] {
    return spawn_awaitable([]() -> rt::Task<Produce> { co_return Produce{}; }());
  });
  m.def("panic", [](std::string message) {
    return spawn_awaitable([](std::string msg) -> rt::Task<Produce> {
      throw core::Panic(msg);
      co_return Produce{};
    }(std::move(message)));
  });
  m.def("fail", [](std::string text) {
    return spawn_awaitable([](std::string t) -> rt::Task<Produce> {
      co_return tvko_native::bridge::raise_runtime_error(std::move(t));
    }(std::move(text)));
  });
  m.def("echo_text", [](std::string text) {
    return spawn_awaitable([](std::string t) -> rt::Task<Produce> {
      co_return [t]() -> py::object { return py::str(t); };
    }(std::move(text)));
  });
  // Awaitables whose result is known at the call.
  m.def("ready_text", [](std::string text) {
    return tvko_native::bridge::ready_awaitable([t = std::move(text)]() -> py::object { return py::str(t); });
  });
  m.def("ready_fail", [](std::string text) {
    return tvko_native::bridge::ready_awaitable(tvko_native::bridge::raise_runtime_error(std::move(text)));
  });
  m.def("json_roundtrip", [](py::handle obj) {
    return tvko_native::utils::json_to_py(tvko_native::utils::py_to_json(obj));
  });
  m.def("json_dump", [](py::handle obj) { return core::json::to_string(tvko_native::utils::py_to_json(obj)); });
  m.def("json_parse", [](std::string text) {
    auto value = core::json::parse(text);
    if (!value.ok()) tvko_native::utils::raise_runtime_error(value.error().display());
    return tvko_native::utils::json_to_py(*value);
  });
  // The message content a task value becomes: {"text": ...} or {"parts": [...]}.
  m.def("task_content", [](py::handle task) {
    auto content = tvko_native::agent::py_value_to_content(task);
    core::json::Value out = core::json::Value::object();
    if (content.is_text()) {
      out["text"] = content.text();
    } else {
      out["parts"] = core::json::Value::array();
      for (const auto& part : content.parts()) out["parts"].push_back(react::llm::types::part_to_json(part));
    }
    return tvko_native::utils::json_to_py(out);
  });
  m.def("error_display", [](py::handle exc) { return tvko_native::utils::python_error_display(exc); });
  // Calls handler(arg) the way bus handlers are called; failures raise
  // RuntimeError with the carried display text.
  m.def("call_handler", [](py::object handler, py::object arg) {
    auto h = std::make_shared<tvko_native::gil::Ref>(tvko_native::gil::Ref::borrow(handler.ptr()));
    auto a = tvko_native::gil::Ref::borrow(arg.ptr());
    return spawn_awaitable([](std::shared_ptr<tvko_native::gil::Ref> h, tvko_native::gil::Ref a) -> rt::Task<Produce> {
      auto calling = tvko_native::utils::call_python_handler(std::move(h), std::move(a));
      auto r = co_await std::move(calling);
      if (!r.ok()) co_return tvko_native::bridge::raise_runtime_error(r.error());
      auto value = std::make_shared<tvko_native::gil::Ref>(std::move(r).value());
      co_return [value]() -> py::object { return py::reinterpret_borrow<py::object>(value->get()); };
    }(std::move(h), std::move(a)));
  });
  // The bus handler helpers; a ZenohError raises RuntimeError with its display.
  m.def("invoke_string_handler", [](py::object handler, std::string input) {
    auto h = std::make_shared<tvko_native::gil::Ref>(tvko_native::gil::Ref::borrow(handler.ptr()));
    return spawn_awaitable([](std::shared_ptr<tvko_native::gil::Ref> h, std::string input) -> rt::Task<Produce> {
      auto calling = tvko_native::utils::invoke_python_string_handler(std::move(h), std::move(input));
      auto r = co_await std::move(calling);
      if (!r.ok()) co_return tvko_native::bridge::raise_runtime_error(r.error().display());
      co_return [text = std::move(r).value()]() -> py::object { return py::str(text); };
    }(std::move(h), std::move(input)));
  });
  m.def("worker_count", [] { return rt::worker_count(); });
  // Keeps every runtime worker busy for `ms`, as a runtime with no worker free
  // to start new work; returns once all of them are held (or after 10 s).
  m.def("stall_workers", [](std::int64_t ms) {
    auto held = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(rt::worker_count()));
    for (std::size_t i = 0; i < rt::worker_count(); ++i) {
      boost::asio::post(rt::io(), [held, ms] {
        held->count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      });
    }
    py::gil_scoped_release release;
    for (int i = 0; i < 1000 && !held->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  m.def("runtime_started", [] { return rt::started(); });
  // One log record through the module's facade: level 1..5 = error..trace.
  m.def("emit_log", [](int level, std::string target, std::string message) {
    tvko_native::logging::emit(level, target, "tests/python/ext/testing_module.cpp", 1, message);
  });
}
