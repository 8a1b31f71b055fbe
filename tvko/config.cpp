// Python class "ConfigLoader": the configuration loader behind a mutex. Every
// method is synchronous; a load reads its files without the interpreter lock.
#include <string>

#include <pybind11/pybind11.h>

#include "config/loader.hpp"
#include "tvko/classes.hpp"
#include "tvko/kit.hpp"
#include "tvko/utils.hpp"

namespace tvko_native::config {

namespace py = pybind11;
using ::config::ConfigError;
using ::config::ConfigLoader;
using ::config::ConfigSource;
using ::config::MergeStrategy;

namespace {

MergeStrategy parse_strategy(const py::object& strategy) {
  if (strategy.is_none()) return MergeStrategy::Override;
  std::string text = kit::to_str(strategy, "strategy");
  // Lowers ASCII letters only, whatever the locale: "Deep_Merge" becomes "deep_merge" and matches.
  // The error below quotes the lowered text, so "LAST" is reported as 'last'.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "override") return MergeStrategy::Override;
  if (text == "deep_merge" || text == "deepmerge") return MergeStrategy::DeepMerge;
  if (text == "first") return MergeStrategy::First;
  if (text == "accumulate") return MergeStrategy::Accumulate;
  throw py::value_error("Unsupported merge strategy '" + text +
                        "'. Use one of: override, deep_merge, first, accumulate");
}

// The public methods that touch loader_ go through with_lock; load_locked is the step they share
// and expects the lock to be held.
class PyConfigLoader {
 public:
  explicit PyConfigLoader(MergeStrategy strategy) : loader_(strategy) {}

  void discover() {
    with_lock([&] { loader_.discover_locations(); });
  }

  void add_file(const py::object& path) {
    // Converted before the lock is taken, so a path of the wrong type raises without involving it.
    std::string text = kit::to_str(path, "path");
    with_lock([&] { loader_.add_source(ConfigSource::file(std::move(text))); });
  }

  void add_directory(const py::object& path) {
    std::string text = kit::to_str(path, "path");
    with_lock([&] {
      // An unreadable directory raises here, when it is added, and no source is recorded. add_file
      // makes no such check. The text is moved only after the check has used it.
      if (!::config::loader::metadata_readable(text)) utils::raise_runtime_error(ConfigError::NotFound(text).display());
      loader_.add_source(ConfigSource::directory(std::move(text)));
    });
  }

  void add_inline(const py::object& value) {
    // Unlike the paths above, the value is converted with the object's lock held.
    with_lock([&] { loader_.add_source(ConfigSource::inline_value(utils::py_to_json(value))); });
  }

  void reset() {
    with_lock([&] { loader_.clear_cache(); });
  }

  py::object load_sync() {
    return with_lock([&] { return load_locked(); });
  }

  py::object reload_sync() {
    // Clearing and loading share one hold of the lock, so no other thread can load in between and
    // fill the cache again. Calling load_sync here would take the lock a second time on the same
    // thread.
    return with_lock([&] {
      loader_.clear_cache();
      return load_locked();
    });
  }

 private:
  py::object load_locked() {
    // The inner lambda limits the release to the load itself: the interpreter lock is back before
    // an error is raised or Python objects are built. The object's lock stays held, so other
    // threads cannot change loader_ meanwhile.
    auto loaded = [&] {
      py::gil_scoped_release release;
      return loader_.load_sync();
    }();
    if (!loaded.ok()) utils::raise_runtime_error(loaded.error().display());
    return utils::json_to_py(loaded.value());
  }

  // Runs `body` holding the object's lock (see kit::PoisonMutex).
  template <class F>
  auto with_lock(F&& body) -> decltype(body()) {
    return lock_.with_py(std::forward<F>(body));
  }

  // The first text is for a poisoned lock, the second for a thread that enters the object again
  // while already using it.
  kit::PoisonMutex lock_{"ConfigLoader lock poisoned", "ConfigLoader is already in use on this thread"};
  ConfigLoader loader_;
};

}  // namespace

void define_config_loader(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  auto cls = kit::define_class<PyConfigLoader>(m, "ConfigLoader", "ConfigLoader(strategy=None)\n--\n\n");
  kit::init(cls, "ConfigLoader.__new__", {kit::opt("strategy")},
            [](const kit::Args& a) { return new PyConfigLoader(parse_strategy(a[0])); });
  // Registers the methods without arguments or result. The inner lambda copies fn because it
  // outlives this function; cls is used only during registration.
  auto plain = [&cls](const char* doc, void (PyConfigLoader::*fn)()) {
    kit::method(cls, doc, {}, [fn](PyConfigLoader& c, const kit::Args&) { (c.*fn)(); });
  };
  plain("discover($self)\n--\n\n", &PyConfigLoader::discover);
  kit::method(cls, "add_file($self, path)\n--\n\n", {"path"},
              [](PyConfigLoader& c, const kit::Args& a) { c.add_file(a[0]); });
  kit::method(cls, "add_directory($self, path)\n--\n\n", {"path"},
              [](PyConfigLoader& c, const kit::Args& a) { c.add_directory(a[0]); });
  kit::method(cls, "add_inline($self, value)\n--\n\n", {"value"},
              [](PyConfigLoader& c, const kit::Args& a) { c.add_inline(a[0]); });
  plain("reset($self)\n--\n\n", &PyConfigLoader::reset);
  kit::method(cls, "load_sync($self)\n--\n\n", {}, [](PyConfigLoader& c, const kit::Args&) { return c.load_sync(); });
  kit::method(cls, "reload_sync($self)\n--\n\n", {},
              [](PyConfigLoader& c, const kit::Args&) { return c.reload_sync(); });
}

}  // namespace tvko_native::config
