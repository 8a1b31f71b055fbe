// Hook classes and the Python hook. A hook's answer is read into a decision:
// "Abort", "Continue", "Error(msg)" texts or a HookDecision; anything else,
// and every failure, is Continue (failures leave a WARN line).
#include "tvko/hooks.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "tvko/classes.hpp"
#include "tvko/gil.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::hooks {

using ::agent::agent::hooks::AgentHook;
using ::agent::agent::hooks::HookContext;
using ::agent::agent::hooks::HookEvent;
using ::agent::agent::hooks::HookRegistry;
using react::runtime::app::HookDecision;
using Data = std::unordered_map<std::string, std::string>;

namespace {

constexpr const char* kTarget = "tvko_native::hooks";

// Python names of the events, by index.
constexpr std::array<std::string_view, 7> kNames = {"BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "AfterLlmCall",
                                                    "OnMessage",      "OnComplete",    "OnError"};

// The event of that Python name; any other text raises ValueError naming the seven.
HookEvent event_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The cast needs HookEvent's enumerators to run from 0 in the order of kNames.
    // PythonHook::fire goes the other way, from event to index, so an event added or moved in the
    // enum has to be added or moved in kNames too.
    if (kNames[i] == name) return static_cast<HookEvent>(i);
  }
  std::string text = "unknown hook event '";
  text.append(name);
  text += "': must be one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) text += ", ";
    text.append(kNames[i]);
  }
  // The whole text, a NUL in the name included.
  PyErr_SetObject(PyExc_ValueError, py::str(text).ptr());
  throw py::error_already_set();
}

// SipHash-1-3, keys zero.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Puts the eight bytes together lowest first, so the result does not depend on the host's byte
    // order. Going through unsigned char keeps a byte above 0x7f from being sign-extended over the
    // higher ones.
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The closing block carries the length modulo 256 in its top byte and the zero to seven leftover
  // bytes below it. It is mixed in even when nothing is left over: "OnError" with the byte
  // __hash__ appends is 8 bytes, so one full block is followed by a last block of just 8 << 56.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Holds the event as its Python name rather than as the enum; event_named turns it into a
// HookEvent where the runtime needs one.
struct PyHookEvent {
  std::string value;
};

// A copy of the runtime's context made for one call. Nothing reads it back after the callback, so
// what a hook sets here does not reach the runtime.
struct PyHookContext {
  std::string agent_id;
  Data data;
};

// Keeps value and msg as Python gave them; decision_of gives them their meaning when a hook
// returns the object.
struct PyHookDecision {
  std::string value;
  std::optional<std::string> msg;
};

struct PyHookRegistry {
  HookRegistry registry;
};

// The match is case-sensitive, so "abort" continues. Repeated "Error(" prefixes and closing
// parentheses are peeled off in full: "Error(Error(x))" gives the message x, and "Error(x" without
// its parenthesis gives x as well.
HookDecision decision_of_text(std::string_view text) {
  if (text == "Abort") return HookDecision::Abort();
  constexpr std::string_view kError = "Error(";
  if (text.substr(0, kError.size()) != kError) return HookDecision::Continue();
  while (text.substr(0, kError.size()) == kError) text.remove_prefix(kError.size());
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  return HookDecision::Error(std::string(text));
}

// Lock held.
HookDecision decision_of(py::handle answer) {
  // An instance whose constructor did not run passes isinstance but has no C++ value to cast to,
  // so has_native is asked first. Such an object falls through to Continue.
  if (py::isinstance<PyHookDecision>(answer) && kit::detail::has_native(answer)) {
    const auto& d = answer.cast<const PyHookDecision&>();
    // The value is compared whole and not parsed as text is: HookDecision with the value
    // "Error(x)" continues, while "Error" without a msg gives an error with an empty message.
    if (d.value == "Abort") return HookDecision::Abort();
    if (d.value == "Error") return HookDecision::Error(d.msg.value_or(""));
    return HookDecision::Continue();
  }
  if (PyUnicode_Check(answer.ptr())) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(answer.ptr(), &len);
    if (text == nullptr) {
      // A str holding a lone surrogate has no UTF-8 form. The error is cleared because returning
      // normally with a Python error still set would upset the next interpreter call.
      PyErr_Clear();
      return HookDecision::Continue();
    }
    // The view points into the str's own buffer, which lasts as long as the answer; an Error
    // decision copies its message out.
    return decision_of_text(std::string_view(text, static_cast<std::size_t>(len)));
  }
  return HookDecision::Continue();
}

// Runs a Python callable as a runtime hook. The callable sits in a shared Ref, so a call still in
// flight keeps it alive after the hook is destroyed, and the last owner may let go of it on any
// thread.
class PythonHook : public AgentHook {
 public:
  explicit PythonHook(gil::Ref callback) : callback_(std::make_shared<gil::Ref>(std::move(callback))) {}

  // Not a coroutine itself: it hands copies to the static fire, whose frame then refers neither to
  // this hook nor to the caller's context while it is suspended.
  core::rt::Task<HookDecision> on_event(HookEvent event, const HookContext& context) override {
    return fire(callback_, event, context.agent_id, context.metadata);
  }

 private:
  static core::rt::Task<HookDecision> fire(std::shared_ptr<gil::Ref> callback, HookEvent event, std::string agent_id,
                                           Data data) {
    const std::string_view name = kNames[static_cast<std::size_t>(event)];
    // Building the arguments, the call and reading the decision take the
    // interpreter lock once, off the workers.
    auto made = std::make_shared<std::optional<std::string>>();  // why the arguments failed
    // Moves its captures into the Python objects, so it can run only once. It shares `made` with
    // the coroutine, which reads it after the lambda has been moved away.
    auto make_args = [made, name, agent_id = std::move(agent_id), data = std::move(data)]() mutable {
      try {
        py::object ev = py::cast(PyHookEvent{std::string(name)});
        py::object ctx = py::cast(PyHookContext{std::move(agent_id), std::move(data)});
        // PyTuple_Pack takes its own references to both items, so ev and ctx can drop theirs on
        // return; steal takes over the one reference to the new tuple.
        gil::Ref args = gil::Ref::steal(PyTuple_Pack(2, ev.ptr(), ctx.ptr()));
        if (!args) throw py::error_already_set();
        return args;
      } catch (py::error_already_set& e) {
        *made = utils::python_error_display(e.value());
        throw;
      } catch (const std::exception& e) {
        *made = e.what();
        // Turns a C++ failure into a Python one, so this step fails with the same exception type
        // whatever went wrong.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw py::error_already_set();
      }
    };
    auto pending = utils::call_python_as<HookDecision>(callback, std::move(make_args),
                                                       [](py::handle r) { return decision_of(r.ptr()); });
    auto answer = co_await std::move(pending);
    if (!answer.ok()) {
      // A set `made` means the arguments could not be built; otherwise the failure came from the
      // call or from reading its answer.
      if (*made) {
        TVKO_WARN(kTarget, "Python hook for {} failed: {}", name, **made);
      } else {
        TVKO_WARN(kTarget, "Python hook for {} raised: {}", name, answer.error());
      }
      co_return HookDecision::Continue();
    }
    co_return std::move(answer).value();
  }

  std::shared_ptr<gil::Ref> callback_;
};

// Builds a fresh map and raises a TypeError naming "data" at the first key or value that is not a
// str, so a caller assigning the result keeps its old map on failure.
Data data_of(py::handle value) {
  py::dict dict = kit::to_dict(value, "data");
  Data out;
  for (auto [k, v] : dict) out.insert_or_assign(kit::to_str(k, "data"), kit::to_str(v, "data"));
  return out;
}

}  // namespace

HookEvent event_of(py::handle event) {
  PyObject* value = PyObject_GetAttrString(event.ptr(), "value");
  // A plain str such as "OnError" has no `value` attribute, so the lookup leaves an AttributeError
  // that must go before the text itself is tried.
  if (value == nullptr) PyErr_Clear();
  auto attr = py::reinterpret_steal<py::object>(value);
  if (attr && PyUnicode_Check(attr.ptr())) return event_named(kit::to_str(attr, "event"));
  if (PyUnicode_Check(event.ptr())) return event_named(kit::to_str(event, "event"));
  throw py::value_error("event must be a HookEvent or string");
}

// borrow adds a reference of the hook's own, which is why the lock is needed; the caller's
// reference is untouched.
std::shared_ptr<AgentHook> python_hook(py::handle callback) {
  return std::make_shared<PythonHook>(gil::Ref::borrow(callback.ptr()));
}

void define_hook_event(py::module_& m) {
  py::options options;
  // The docstrings below carry their own signature line in the form the interpreter parses, so
  // pybind11 must not put one in front. The setting is undone when `options` goes out of scope.
  options.disable_function_signatures();
  auto cls = kit::define_class<PyHookEvent>(m, "HookEvent", "HookEvent(value)\n--\n\n");
  kit::init(cls, "HookEvent", {"value"}, [](const kit::Args& a) {
    std::string value = kit::to_str(a[0], "value");
    // Called for its ValueError alone: a name outside the seven stops the constructor, so later
    // lookups of a built event's value succeed.
    event_named(value);
    return PyHookEvent{std::move(value)};
  });
  kit::readonly(cls, "value", [](const PyHookEvent& e) { return e.value; });
  kit::slot(cls, "__str__", [](const PyHookEvent& e) { return e.value; });
  // NotImplemented lets Python ask the other operand and then fall back to identity, so comparing
  // an event with the str "OnError" gives False rather than an error.
  kit::slot(cls, "__eq__", [](const PyHookEvent& e, py::handle other) -> py::object {
    if (!py::isinstance<PyHookEvent>(other) || !kit::detail::has_native(other)) {
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    return py::bool_(other.cast<const PyHookEvent&>().value == e.value);
  });
  // Hashes the same text that __eq__ compares, so equal events hash alike. The byte 0xff does not
  // occur in UTF-8 and so marks the end of the text. A result of -1 signals an error in the
  // interpreter's hash protocol and is moved to -2.
  kit::slot(cls, "__hash__", [](const PyHookEvent& e) {
    std::string bytes = e.value;
    bytes.push_back(static_cast<char>(0xff));
    auto h = static_cast<std::int64_t>(siphash13(bytes));
    return h == -1 ? std::int64_t{-2} : h;
  });
}

void define_hook_decision(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyHookDecision>(m, "HookDecision", "HookDecision(value, msg)\n--\n\n");
  // Unlike HookEvent, any value is accepted here; one that decision_of does not know counts as
  // Continue.
  kit::init(cls, "HookDecision", {"value", "msg"}, [](const kit::Args& a) {
    std::string value = kit::to_str(a[0], "value");
    return PyHookDecision{std::move(value), kit::to_opt_str(a[1], "msg")};
  });
  // With a msg this gives the form decision_of_text reads: value "Error" and msg "x" print as
  // "Error(x)".
  kit::slot(cls, "__str__", [](const PyHookDecision& d) { return d.msg ? d.value + "(" + *d.msg + ")" : d.value; });
}

void define_hook_context(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyHookContext>(m, "HookContext", "HookContext(agent_id)\n--\n\n");
  kit::init(cls, "HookContext", {"agent_id"},
            [](const kit::Args& a) { return PyHookContext{kit::to_str(a[0], "agent_id"), {}}; });
  kit::property(
      cls, "agent_id", [](const PyHookContext& c) { return c.agent_id; },
      [](PyHookContext& c, py::handle v, const char* name) { c.agent_id = kit::to_str(v, name); });
  // The getter builds a new dict on each read, so `ctx.data["k"] = "v"` changes only that dict;
  // entries are changed through set() or by assigning a whole dict, which replaces the map.
  kit::property(
      cls, "data",
      [](const PyHookContext& c) {
        py::dict out;
        for (const auto& [k, v] : c.data) out[py::str(k)] = py::str(v);
        return out;
      },
      [](PyHookContext& c, py::handle v, const char*) { c.data = data_of(v); });
  kit::method(cls, "get($self, key)\n--\n\n", {"key"}, [](PyHookContext& c, const kit::Args& a) -> py::object {
    auto it = c.data.find(kit::to_str(a[0], "key"));
    if (it == c.data.end()) return py::none();
    return py::str(it->second);
  });
  // Both arguments are converted before the map is touched, so a key or value that is not a str
  // leaves it as it was.
  kit::method(cls, "set($self, key, value)\n--\n\n", {"key", "value"}, [](PyHookContext& c, const kit::Args& a) {
    std::string key = kit::to_str(a[0], "key");
    c.data.insert_or_assign(std::move(key), kit::to_str(a[1], "value"));
  });
}

void define_hook_registry(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_open_class<PyHookRegistry>(m, "HookRegistry", "HookRegistry()\n--\n\n");
  kit::init(cls, "HookRegistry", {}, [](const kit::Args&) { return PyHookRegistry{}; });
  kit::method(cls, "register($self, event, callback)\n--\n\n", {"event", "callback"},
              [](PyHookRegistry& r, const kit::Args& a) {
                // Takes a HookEvent instance, where event_of also accepts a plain name.
                const auto& event = kit::to_instance<PyHookEvent>(a[0], "event");
                r.registry.register_hook(event_named(event.value), python_hook(a[1]));
              });
}

}  // namespace tvko_native::hooks
