// Session methods of "Agent" and its hook registration. All synchronous; the
// agent lock is held only for short native steps.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "agent/agent/hooks.hpp"
#include "tvko/agent.hpp"
#include "tvko/hooks.hpp"
#include "tvko/kit.hpp"
#include "tvko/message.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::agent {

namespace {

using ::agent::agent::hooks::HookContext;
using ::agent::agent::hooks::HookEvent;
using ::agent::agent::hooks::HookRegistry;
using core::json::Value;
using react::llm::types::LlmMessage;

// Appends under the agent lock, then fires the on_message hooks with neither
// the agent lock nor the interpreter lock held, so a hook may call back into
// this agent or be awaitable.
void add_message(PyAgent& self, const py::object& message) {
  // A message that cannot be converted throws here, before the session is touched.
  LlmMessage m = message_from_py(message, "message");
  // The registry and the name are copied out in the same locked step as the push, so the hooks can
  // run later without a reference into the agent.
  auto [hooks, name] = self.locked([&](NativeAgent& a) {
    a.session_mut()->push(std::move(m));
    return std::pair<HookRegistry, std::string>(a.hooks(), a.config().name);
  });
  // Blocks the calling thread until the hooks finish; the message is already in the session by
  // then. `hooks` is declared before `nogil`, so it is destroyed after it, with the interpreter
  // lock held again.
  py::gil_scoped_release nogil;
  ::agent::agent::hooks::block_on_future(hooks.trigger_all(HookEvent::OnMessage, HookContext(std::move(name))));
}

py::list get_messages(PyAgent& self) {
  // Copies the messages under the agent lock and builds the Python objects after it is released.
  // The list is new on each call, so appending to it leaves the session as it was.
  std::vector<LlmMessage> messages = self.locked([](NativeAgent& a) { return a.session()->messages(); });
  py::list out;
  for (const auto& m : messages) out.append(message_to_py(m));
  return out;
}

py::object session_context(PyAgent& self) {
  Value context = self.locked([](NativeAgent& a) { return a.session()->context; });
  return utils::json_to_py(context);
}

void set_session_context(PyAgent& self, const py::object& context) {
  // Converted before the lock is taken: a value that fails to convert leaves the old context in
  // place.
  Value value = utils::py_to_json(context);
  self.locked([&](NativeAgent& a) { a.session_mut()->context = std::move(value); });
}

void clear_session_context(PyAgent& self) {
  // Resets the context alone; the messages stay.
  self.locked([](NativeAgent& a) { a.session_mut()->context = Value(); });
}

py::object session_state(PyAgent& self) {
  Value state = self.locked([](NativeAgent& a) { return a.session_state().to_json(); });
  return utils::json_to_py(state);
}

// The file is read or written without the interpreter lock: other Python
// threads run on meanwhile.
void save_session(PyAgent& self, const py::object& path) {
  std::string p = kit::to_str(path, "path");
  self.locked([&](NativeAgent& a) {
    // The inner lambda ends the release of the interpreter lock as soon as the write returns, so
    // the lock is back before an error is raised. The agent lock stays held throughout, which
    // keeps the session from changing during the write.
    auto saved = [&] {
      py::gil_scoped_release nogil;
      return a.save_session(p);
    }();
    if (!saved.ok()) utils::raise_runtime_error(saved.error().display());
  });
}

void restore_session(PyAgent& self, const py::object& path) {
  std::string p = kit::to_str(path, "path");
  self.locked([&](NativeAgent& a) {
    // A failed restore is only reported; nothing is rolled back here.
    auto restored = [&] {
      py::gil_scoped_release nogil;
      return a.restore_session(p);
    }();
    if (!restored.ok()) utils::raise_runtime_error(restored.error().display());
  });
}

void compact_message_log(PyAgent& self) {
  // Fires no hooks, unlike add_message.
  self.locked([](NativeAgent& a) { a.session_mut()->compact(); });
}

void register_hook(PyAgent& self, const py::object& event, const py::object& callback) {
  // Event and callback are both converted first, so a bad argument throws with the registry
  // unchanged. add_message copies the registry on each call, so a new hook is there for the next
  // one.
  HookEvent e = hooks::event_of(event);
  auto hook = hooks::python_hook(callback);
  self.locked([&](NativeAgent& a) { a.hooks().register_hook(e, std::move(hook)); });
}

}  // namespace

// Each text up to the "--" line follows CPython's signature convention for docstrings. The name
// list must keep the order in which the lambda indexes its arguments.
void define_session_methods(py::class_<PyAgent>& cls) {
  kit::method(cls, "add_message($self, message)\n--\n\n", {"message"},
              [](PyAgent& self, const kit::Args& a) { add_message(self, a[0]); });
  kit::method(cls, "get_messages($self)\n--\n\n", {}, [](PyAgent& self, const kit::Args&) { return get_messages(self); });
  // Bound to the same function as save_session below, as restore_message_log is to
  // restore_session: a change to either function shows under both names.
  kit::method(cls, "save_message_log($self, path)\n--\n\n", {"path"},
              [](PyAgent& self, const kit::Args& a) { save_session(self, a[0]); });
  kit::method(cls, "restore_message_log($self, path)\n--\n\n", {"path"},
              [](PyAgent& self, const kit::Args& a) { restore_session(self, a[0]); });
  kit::method(cls, "session_context($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { return session_context(self); });
  kit::method(cls, "set_session_context($self, context)\n--\n\n", {"context"},
              [](PyAgent& self, const kit::Args& a) { set_session_context(self, a[0]); });
  kit::method(cls, "clear_session_context($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { clear_session_context(self); });
  kit::method(cls, "session_state($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { return session_state(self); });
  kit::method(cls, "save_session($self, path)\n--\n\n", {"path"},
              [](PyAgent& self, const kit::Args& a) { save_session(self, a[0]); });
  kit::method(cls, "restore_session($self, path)\n--\n\n", {"path"},
              [](PyAgent& self, const kit::Args& a) { restore_session(self, a[0]); });
  kit::method(cls, "compact_message_log($self)\n--\n\n", {},
              [](PyAgent& self, const kit::Args&) { compact_message_log(self); });
  // Here a[0] is the event and a[1] the callback, as in the name list.
  kit::method(cls, "register_hook($self, event, callback)\n--\n\n", {"event", "callback"},
              [](PyAgent& self, const kit::Args& a) { register_hook(self, a[0], a[1]); });
}

}  // namespace tvko_native::agent
