// Usage records for Python programs: plain value holders, no computation.
#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "tvko/classes.hpp"
#include "tvko/kit.hpp"

namespace tvko_native::llm_usage {

namespace py = pybind11;

namespace {

// Shared base of three of the usage records bound below. Each record is filled once by its
// constructor and can then be changed through properties; both ways use the same converters, so a
// value refused at construction is refused on assignment too. The counts are stored as given:
// total_tokens is not compared with the sum of the other two.
struct Counts {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

// A separate C++ type per record, because pybind11 binds one Python class to one C++ type.
struct PyLlmUsage : Counts {};
struct PyTokenUsage : Counts {};

// An absent count (None in Python) stays distinct from a count of 0.
struct PyPromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cached_tokens;
};

struct PyTokenBudgetReport : Counts {
  std::string status;
  // Single precision, so a Python float may read back changed: 0.1 returns as 0.10000000149011612.
  float usage_percent = 0;
  std::uint32_t remaining_tokens = 0;
};

struct PyBudgetStatus {
  int value;
  const char* name;
};

// Tests presence, not value: a stored 0 gives the int 0, and only an empty optional gives None.
py::object opt_int(const std::optional<std::uint32_t>& v) { return v ? py::object(py::int_(*v)) : py::none(); }

// T is deduced apart from Cls because &PyLlmUsage::prompt_tokens has the type of a Counts member;
// the getter and setter still apply it to the derived Self. The setter converts before it stores,
// so a refused value leaves the old one in place.
template <class Cls, class T, class V, class Conv>
void field(Cls& cls, const char* name, V T::*member, Conv conv) {
  using Self = typename Cls::type;
  kit::property(
      cls, name,
      [member](const Self& s) {
        const V& v = s.*member;
        if constexpr (std::is_same_v<V, std::optional<std::uint32_t>>) {
          return opt_int(v);
        } else if constexpr (std::is_same_v<V, float>) {
          return py::object(py::float_(static_cast<double>(v)));
        } else {
          return py::object(py::cast(v));
        }
      },
      [member, conv](Self& s, py::handle value, const char* arg) { s.*member = conv(value, arg); });
}

// Accepts 0 to 4294967295. Both -1 and 4294967296 fit the signed 64-bit read in kit::to_int, then
// fail its range check and raise OverflowError.
std::uint32_t u32(py::handle v, const char* arg) { return kit::to_int<std::uint32_t>(v, arg); }
std::optional<std::uint32_t> opt_u32(py::handle v, const char* arg) { return kit::to_opt_int<std::uint32_t>(v, arg); }

// T must have the three Counts members. The qualname appears in the TypeError texts of a wrongly
// made constructor call.
template <class T>
void counts_class(py::module_& m, const char* name, const char* doc, const char* qualname) {
  auto cls = kit::define_class<T>(m, name, doc);
  // Bare names are required parameters, and their order here fixes the indexes a[0] to a[2].
  kit::init(cls, qualname, {"prompt_tokens", "completion_tokens", "total_tokens"}, [](const kit::Args& a) {
    auto* t = new T();
    t->prompt_tokens = u32(a[0], "prompt_tokens");
    t->completion_tokens = u32(a[1], "completion_tokens");
    t->total_tokens = u32(a[2], "total_tokens");
    return t;
  });
  field(cls, "prompt_tokens", &T::prompt_tokens, u32);
  field(cls, "completion_tokens", &T::completion_tokens, u32);
  field(cls, "total_tokens", &T::total_tokens, u32);
}

}  // namespace

void define_llm_usage(py::module_& m) {
  // Stops pybind11 from adding its generated signatures to docstrings. The setting is undone when
  // this object is destroyed, so it must outlive the definitions below.
  py::options options;
  options.disable_function_signatures();
  counts_class<PyLlmUsage>(m, "LlmUsage", "LlmUsage(prompt_tokens, completion_tokens, total_tokens)\n--\n\n",
                           "LlmUsage.__new__");
}

void define_token_usage(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  counts_class<PyTokenUsage>(m, "TokenUsage", "TokenUsage(prompt_tokens, completion_tokens, total_tokens)\n--\n\n",
                             "TokenUsage.__new__");
}

void define_prompt_tokens_details(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyPromptTokensDetails>(m, "PromptTokensDetails",
                                                      "PromptTokensDetails(audio_tokens, cached_tokens)\n--\n\n");
  // Both arguments may be None but neither may be left out: PromptTokensDetails(None, None) works,
  // PromptTokensDetails() raises TypeError.
  kit::init(cls, "PromptTokensDetails.__new__", {"audio_tokens", "cached_tokens"}, [](const kit::Args& a) {
    auto* t = new PyPromptTokensDetails();
    t->audio_tokens = opt_u32(a[0], "audio_tokens");
    t->cached_tokens = opt_u32(a[1], "cached_tokens");
    return t;
  });
  field(cls, "audio_tokens", &PyPromptTokensDetails::audio_tokens, opt_u32);
  field(cls, "cached_tokens", &PyPromptTokensDetails::cached_tokens, opt_u32);
}

void define_token_budget_report(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  using R = PyTokenBudgetReport;
  auto cls = kit::define_class<R>(
      m, "TokenBudgetReport",
      "TokenBudgetReport(prompt_tokens, completion_tokens, total_tokens, status, usage_percent, remaining_tokens)"
      "\n--\n\n");
  kit::init(cls, "TokenBudgetReport.__new__",
            {"prompt_tokens", "completion_tokens", "total_tokens", "status", "usage_percent", "remaining_tokens"},
            [](const kit::Args& a) {
              auto* t = new R();
              t->prompt_tokens = u32(a[0], "prompt_tokens");
              t->completion_tokens = u32(a[1], "completion_tokens");
              t->total_tokens = u32(a[2], "total_tokens");
              t->status = kit::to_str(a[3], "status");
              // A number beyond single precision, such as 1e39, is stored as infinity; no
              // percentage range is enforced.
              t->usage_percent = kit::to_f32(a[4], "usage_percent");
              t->remaining_tokens = u32(a[5], "remaining_tokens");
              return t;
            });
  field(cls, "prompt_tokens", &R::prompt_tokens, u32);
  field(cls, "completion_tokens", &R::completion_tokens, u32);
  field(cls, "total_tokens", &R::total_tokens, u32);
  field(cls, "status", &R::status, [](py::handle v, const char* arg) { return kit::to_str(v, arg); });
  field(cls, "usage_percent", &R::usage_percent, [](py::handle v, const char* arg) { return kit::to_f32(v, arg); });
  field(cls, "remaining_tokens", &R::remaining_tokens, u32);
}

// With no kit::init, Python cannot make further instances; the class attributes set below are the
// members.
void define_budget_status(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyBudgetStatus>(m, "BudgetStatus", "");
  cls.def("__int__", [](const PyBudgetStatus& s) { return s.value; });
  cls.def("__repr__", [](const PyBudgetStatus& s) { return std::string("BudgetStatus.") + s.name; });
  // The value feeds __int__ and the name feeds both __repr__ and the attribute:
  // int(BudgetStatus.Critical) is 3 and its repr is "BudgetStatus.Critical".
  static const PyBudgetStatus kMembers[] = {{0, "Normal"}, {1, "Warning"}, {2, "Exceeded"}, {3, "Critical"}};
  for (const auto& member : kMembers) cls.attr(member.name) = py::cast(member);
}

}  // namespace tvko_native::llm_usage
