/*
 * Checks how an agent is built and changed, and how its session is stored, using a scripted model
 * in place of a real one. A typical test changes the agent through its public calls and then reads
 * the tool registry, the prepared context, the built engine or the session. Two cache slots, for
 * the engine and the context, recur throughout: a finished run fills them and a change of tools or
 * skills empties them, so a test needs a queued reply and a run before it can observe this. The
 * session file tests work on real files and compare exact error texts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "agent/metrics.hpp"
#include "agent/tools/bash.hpp"
#include "agent_support.hpp"
#include "temp_dir.hpp"

namespace {

using namespace agent_test;
using agent::agent::agentic::AgentSettings;
using agent::agent::agentic::ArcLlmClient;
using agent::agent::agentic::AsyncExtensibleToolAdapter;
using agent::agent::agentic::config_from_settings;
using agent::agent::agentic::ExtensibleToolAdapter;
using react::llm::types::LlmMessage;
using react::tool::error::ToolError;
using react::tool::registry::ToolResult;

// A handler for tests that only care whether a tool is registered, not what it returns.
ToolResult ok_result(const Value&) { return Value("ok"); }

TEST(AgentConstruction, ResilienceDefaultsAndSettings) {
  auto [a, _] = scripted_agent();
  // The config used here sets no limits, so these are the values the agent falls back to.
  const auto& limiter = *a.resilience().rate_limiter();
  EXPECT_EQ(limiter.config().capacity, 40u);
  EXPECT_EQ(limiter.config().window, std::chrono::seconds(60));
  EXPECT_EQ(limiter.config().max_retries, 3u);
  EXPECT_EQ(limiter.config().retry_backoff, std::chrono::seconds(1));
  EXPECT_TRUE(limiter.config().auto_wait);
  EXPECT_EQ(a.resilience().circuit_breaker()->config().max_failures, 5u);
  EXPECT_EQ(a.resilience().circuit_breaker()->config().cooldown, std::chrono::seconds(30));

  AgentSettings only_backoff;
  only_backoff.rate_limit_retry_backoff = std::chrono::seconds(5);
  only_backoff.rate_limit_auto_wait = false;
  // Backoff and auto-wait only adjust a limiter and do not ask for one, so these settings leave
  // the rate limit unset.
  EXPECT_FALSE(config_from_settings(only_backoff).rate_limit.has_value());

  AgentSettings capacity;
  // A capacity is enough to switch the limiter on. The given backoff of 5 seconds now counts, and
  // the window that was not set becomes 60 seconds.
  capacity.rate_limit_capacity = 7;
  capacity.rate_limit_retry_backoff = std::chrono::seconds(5);
  auto rl = config_from_settings(capacity).rate_limit;
  ASSERT_TRUE(rl);
  EXPECT_EQ(rl->capacity, 7u);
  EXPECT_EQ(rl->window, std::chrono::seconds(60));
  EXPECT_EQ(rl->retry_backoff, std::chrono::seconds(5));

  AgentSettings cooldown;
  // For the breaker the cooldown alone is enough; the failure limit is filled in as 5.
  cooldown.circuit_breaker_cooldown = std::chrono::seconds(10);
  auto cb = config_from_settings(cooldown).circuit_breaker;
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->max_failures, 5u);
  EXPECT_EQ(cb->cooldown, std::chrono::seconds(10));
  EXPECT_FALSE(config_from_settings(AgentSettings{}).circuit_breaker.has_value());
}

TEST(AgentTools, DuplicatesAndCaches) {
  auto [a, _] = scripted_agent();
  ASSERT_TRUE(a.try_add_tool(function_tool("x", ok_result)).ok());
  // fill both cache slots with a finished run
  _->push(scripted::text_reply("done"));
  ASSERT_TRUE(run(a.react(react::llm::types::Content("hi"))).ok());
  ASSERT_TRUE(a.has_cached_engine() && a.has_cached_context());

  // The name decides, not the object: this is a new tool, but "x" is already taken.
  auto dup = a.try_add_tool(function_tool("x", ok_result));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "Execution failed: Tool execution failed: duplicate tool: x");
  EXPECT_TRUE(a.has_cached_engine() && a.has_cached_context());  // untouched by a refusal

  // A successful registration has to empty both slots, since the cached engine and context were
  // made for the old set of tools.
  ASSERT_TRUE(a.try_add_tool(function_tool("y", ok_result)).ok());
  EXPECT_FALSE(a.has_cached_engine());
  EXPECT_FALSE(a.has_cached_context());
  a.add_tool(function_tool("y", ok_result));  // logged, not returned
  // "x" and one "y" remain; the second "y" was turned away without an error reaching the caller.
  EXPECT_EQ(a.tool_registry()->tools.size(), 2u);
}

TEST(AgentTools, CopyOnWrite) {
  auto [a, _] = scripted_agent();
  ASSERT_TRUE(a.try_add_tool(function_tool("shared", ok_result)).ok());
  // The copy starts with the same tools. Each later change is made on the copy alone, so the
  // original must show neither "mine" nor the mark on "shared".
  Agent copy(a);
  ASSERT_TRUE(copy.try_add_tool(function_tool("mine", ok_result)).ok());
  copy.mark_mcp_tool("shared");
  EXPECT_EQ(a.tool_registry()->tools.count("mine"), 0u);
  EXPECT_TRUE(a.tool_registry()->mcp_tools.empty());
  EXPECT_EQ(copy.tool_registry()->tools.count("mine"), 1u);
  EXPECT_EQ(copy.tool_registry()->mcp_tools.count("shared"), 1u);
  // This compares the handles, not the numbers: both agents count into one collector.
  EXPECT_EQ(copy.metrics(), a.metrics());  // shared parts
}

// Agents made without tools start alike; whatever one of them is given stays
// its own, however it was given.
TEST(AgentTools, FreshAgentsShareNoToolTheyAreGiven) {
  auto [a, sa] = scripted_agent();
  auto [b, sb] = scripted_agent();
  ASSERT_TRUE(a.try_add_tool(function_tool("x", ok_result)).ok());
  auto slow = std::make_shared<scripted::SlowTool>("slow", std::make_shared<scripted::ToolLog>(),
                                                   std::chrono::milliseconds(0), scripted::answer_with(Value(1)));
  ASSERT_TRUE(b.try_add_async_tool(slow).ok());
  auto [c, sc] = scripted_agent();
  c.mark_mcp_tool("ghost");
  // Made after the other three were changed, so anything that leaked into a common starting
  // registry would show up here.
  auto [d, sd] = scripted_agent();
  // Looping over pointers avoids copying the agents, which would test the copies instead.
  for (const Agent* agent : {&a, &b, &c, &d}) ASSERT_NE(agent->tool_registry(), nullptr);
  EXPECT_EQ(a.tool_registry()->tools.size(), 1u);
  EXPECT_TRUE(a.tool_registry()->async_tools.empty());
  EXPECT_TRUE(b.tool_registry()->tools.empty());
  EXPECT_EQ(b.tool_registry()->async_tool_names(), std::vector<std::string>{"slow"});
  EXPECT_EQ(c.tool_registry()->mcp_tools.size(), 1u);
  EXPECT_TRUE(d.tool_registry()->tools.empty() && d.tool_registry()->async_tools.empty() &&
              d.tool_registry()->mcp_tools.empty());
  // The context is checked as well, since it is what tells the model about the tools.
  EXPECT_TRUE(d.prepare_context().tools.empty());
}

TEST(AgentCopy, SessionIsIndependentCachesStartEmpty) {
  auto [a, st] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("shared history"));
  a.session_mut()->context = Value::object({{"k", 1}});
  st->push(scripted::text_reply("done"));
  ASSERT_TRUE(run(a.run_simple(react::llm::types::Content("hi"))).ok());
  // Makes sure there is a cached engine to inherit, otherwise the next checks would pass for the
  // wrong reason.
  ASSERT_TRUE(a.has_cached_engine());

  Agent copy(a);
  EXPECT_FALSE(copy.has_cached_engine());
  EXPECT_FALSE(copy.has_cached_context());
  // The copy gets the whole history so far, and from here on the two sessions grow apart.
  EXPECT_EQ(messages_of(copy), messages_of(a));
  EXPECT_EQ(copy.session()->metadata, a.session()->metadata);
  EXPECT_EQ(copy.session()->context, a.session()->context);

  st->push(scripted::text_reply("copy answer"));
  ASSERT_TRUE(run(copy.react(react::llm::types::Content("only in the copy"))).ok());
  // A run adds the question, the model's text and the final answer. The original therefore stays
  // at 1 + 3 = 4 messages while the copy reaches 7.
  EXPECT_EQ(messages_of(copy).size(), messages_of(a).size() + 3);
  EXPECT_EQ(messages_of(a).size(), 4u);
  // One run on each agent, added up in the common collector.
  EXPECT_EQ(copy.metrics()->snapshot().calls, 2u);  // metrics are shared
}

TEST(AgentTools, AsyncToolsAndRemoteAgentTool) {
  auto [a, _] = scripted_agent();
  auto slow = std::make_shared<scripted::SlowTool>("slow", std::make_shared<scripted::ToolLog>(),
                                                   std::chrono::milliseconds(0), scripted::answer_with(Value(1)));
  ASSERT_TRUE(a.try_add_async_tool(slow).ok());
  // Async tools are refused by name as well, with a message of their own.
  auto dup = a.try_add_async_tool(slow);
  EXPECT_EQ(dup.error().display(), "Execution failed: Tool execution failed: duplicate async tool: slow");
  auto ctx = a.prepare_context();
  // An async tool is listed for the model just like a sync one.
  ASSERT_EQ(ctx.tools.size(), 1u);
  EXPECT_EQ(ctx.tools[0].name, "slow");

  // Registered like any sync tool: keyed by its name, a second one refused.
  ASSERT_TRUE(a.add_remote_agent_tool("remote", "agents/x", nullptr).ok());
  ASSERT_EQ(a.tool_registry()->tools.count("remote"), 1u);
  EXPECT_EQ(a.tool_registry()->tools.at("remote")->description(),
            "Call remote agent via bus endpoint 'agents/x' using method=llm/run/stream/run/tool/list/tool/call");
  // The other endpoint makes no difference: the name "remote" is already in use.
  auto again = a.add_remote_agent_tool("remote", "agents/y", nullptr);
  EXPECT_EQ(again.error().display(), "Execution failed: Tool execution failed: duplicate tool: remote");
}

TEST(AgentEngine, SkillToolsAndContext) {
  TempDir dir;
  dir.write("a/SKILL.md", "---\nname: a\ndescription: skill a\n---\nDo A.");
  // Skill a has no category and skill b has no description, so the two files also cover the
  // defaults; a missing category becomes "other".
  dir.write("b/SKILL.md", "---\nname: b\ncategory: code\n---\nDo B.");
  auto [a, _] = scripted_agent();
  ASSERT_TRUE(a.try_add_tool(function_tool("t", ok_result, Value::object({{"type", "object"}}))).ok());

  {
    // Without skills there is nothing to load, so the engine must not offer load_skill. The block
    // ends this engine's life before the next one is built.
    auto engine = a.build_react_engine();
    ASSERT_TRUE(engine.ok());
    EXPECT_FALSE(engine->tools().contains("load_skill"));
    EXPECT_TRUE(engine->tools().contains("t"));
  }

  ASSERT_TRUE(a.register_skills_from_dir(dir.path()).ok());
  ASSERT_EQ(a.skills().size(), 2u);
  auto engine = a.build_react_engine();
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine->model(), "gpt-4");
  EXPECT_EQ(engine->max_steps(), 10u);
  EXPECT_EQ(engine->llm_timeout_secs(), 60u);
  for (const char* n : {"a", "b", "load_skill", "t"}) EXPECT_TRUE(engine->tools().contains(n)) << n;
  // The two skills, load_skill and "t" make four tools.
  EXPECT_EQ(engine->tools().size(), 4u);

  auto ctx = a.prepare_context();
  EXPECT_EQ(ctx.agent_name, "bot");
  // The context lists only "t" as a tool. Skills appear in a list of their own, although the
  // engine can call them as tools.
  ASSERT_EQ(ctx.tools.size(), 1u);
  EXPECT_EQ(ctx.tools[0].name, "t");
  EXPECT_EQ(ctx.tools[0].description, "tool t");
  EXPECT_EQ(ctx.tools[0].parameters, Value::object({{"type", "object"}}));
  ASSERT_EQ(ctx.skills.size(), 2u);
  // Matching by name keeps the check free of the order in which the directory was read.
  for (const auto& s : ctx.skills) {
    if (s.name == "a") {
      EXPECT_EQ(s.category, "other");
      EXPECT_EQ(s.description, "skill a");
    } else {
      EXPECT_EQ(s.category, "code");
    }
  }
  EXPECT_TRUE(ctx.rules.empty() && ctx.instructions.empty());

  auto call = [&](const char* name, Value args) { return run(engine->tools().call(name, std::move(args))); };
  auto found = call("load_skill", Value::object({{"name", "a"}}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, Value::object({{"name", "a"},
                                   {"description", "skill a"},
                                   {"instructions", "Do A."},
                                   {"skill_dir", (dir / "a").string()}}));
  // A call without a name is looked up as 'unknown'. The failure comes back as a normal result
  // with an "error" key, so the call itself succeeds and the text can reach the model.
  auto unknown = call("load_skill", Value::object());
  ASSERT_TRUE(unknown.ok());
  ASSERT_EQ(unknown->size(), 1u);
  auto msg = (*unknown)["error"].get<std::string>();
  // The order of the available names is not fixed, so both are accepted.
  EXPECT_TRUE(msg == "Skill 'unknown' not found. Available: a, b" || msg == "Skill 'unknown' not found. Available: b, a")
      << msg;
  // A skill's own tool ignores its arguments; even the number 3, which is not an object, gives the
  // instructions.
  for (Value args : {Value::object(), Value(3)}) {
    auto per = call("b", args);
    ASSERT_TRUE(per.ok());
    EXPECT_EQ(*per, Value::object({{"skill", "b"}, {"instructions", "Do B."}}));
  }

  // registering again appends the skills a second time
  ASSERT_TRUE(a.register_skills_from_dir(dir.path()).ok());
  // Nothing is merged by name here: 2 + 2 = 4.
  EXPECT_EQ(a.skills().size(), 4u);
}

TEST(AgentEngine, RegisterSkillsEmptiesCaches) {
  auto [a, st] = scripted_agent();
  st->push(scripted::text_reply("done"));
  ASSERT_TRUE(run(a.react(react::llm::types::Content("hi"))).ok());
  ASSERT_TRUE(a.has_cached_engine());
  TempDir dir;
  // A missing directory counts as having no skills and is not an error. The caches are emptied all
  // the same, even though nothing was added.
  ASSERT_TRUE(a.register_skills_from_dir(dir / "missing").ok());
  EXPECT_TRUE(a.skills().empty());
  EXPECT_FALSE(a.has_cached_engine());
  EXPECT_FALSE(a.has_cached_context());
  // A path that exists but is not a directory does fail. Only the prefix is compared, since the
  // rest of the text comes from the system.
  auto file = dir.write("file", "x");
  auto bad = a.register_skills_from_dir(file);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("IO error: ", 0), 0u);
}

// A tool whose answers differ from the adapter's own, such as the category "system" and a
// definition with parameters, so a test can tell what is forwarded from what is replaced.
class FailingTool : public react::tool::registry::Tool {
 public:
  FailingTool(std::string name, ToolError e, std::string category = "system")
      : name_(std::move(name)), e_(std::move(e)), category_(std::move(category)) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "fails"; }
  std::string category() const override { return category_; }
  ToolResult run(const Value&) const override { return core::Err{e_}; }
  Value json_schema() const override { return Value::object({{"type", "object"}, {"required", {"q"}}}); }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    auto d = react::tool::descriptor::ToolDefinition::make(name_, "fails");
    d.parameters = json_schema();
    return d;
  }
  bool is_skill() const override { return true; }

 private:
  std::string name_;
  ToolError e_;
  std::string category_;
};

TEST(Adapters, ForwardAndWrapErrors) {
  ExtensibleToolAdapter nf(std::make_shared<FailingTool>("f", ToolError::NotFound("x")));
  // The adapter turns each inner error into a failed execution and keeps the old text. A NotFound
  // thus loses its kind, and an error that was already Failed shows the prefix twice.
  EXPECT_EQ(nf.run(Value::object()).error().display(), "Tool execution failed: Tool not found: x");
  ExtensibleToolAdapter failed(std::make_shared<FailingTool>("f", ToolError::Failed("y")));
  EXPECT_EQ(failed.run(Value::object()).error().display(), "Tool execution failed: Tool execution failed: y");
  // The category is the adapter's own and not the tool's "system", while the name, the skill flag
  // and the schema below are passed through.
  EXPECT_EQ(failed.category(), "builtin");
  EXPECT_EQ(failed.name(), "f");
  EXPECT_TRUE(failed.is_skill());
  EXPECT_EQ(failed.json_schema(), (Value::object({{"type", "object"}, {"required", {"q"}}})));
  // The tool's definition has parameters, but the adapter's does not; the schema is available only
  // through json_schema.
  EXPECT_FALSE(failed.to_openai_definition().parameters.has_value());

  auto log = std::make_shared<scripted::ToolLog>();
  AsyncExtensibleToolAdapter async(
      std::make_shared<scripted::SlowTool>("s", log, std::chrono::milliseconds(0), scripted::answer_with(Value(1))));
  EXPECT_EQ(async.category(), "async");
  EXPECT_TRUE(run(async.run(Value::object())).ok());
  // The wrapped tool can run, but asking it to stream gives an error instead of falling back to a
  // plain run.
  auto streaming = run(async.run_streaming(Value::object()));
  EXPECT_EQ(streaming.error().display(), "Tool execution failed: Streaming not supported");

  // A provider without vendors is enough, as no request is sent.
  ArcLlmClient client(std::make_shared<LlmProvider>());
  EXPECT_EQ(client.provider_name(), "llm-router");
  EXPECT_TRUE(client.supports_streaming());
}

TEST(AgentSessionFile, SaveRestoreIntoSecondAgent) {
  TempDir dir;
  auto [a, _] = scripted_agent();
  {
    // The block ends the life of this handle before the session is saved.
    auto s = a.session_mut();
    s->push(LlmMessage::user("hello"));
    s->push(LlmMessage::assistant_tool_call("c1", "t", Value::object({{"x", 1}})));
    s->push(LlmMessage::tool_result("c1", "r"));
    s->context = Value::object({{"k", "v"}});
  }
  const std::string path = (dir / "session.json").string();
  ASSERT_TRUE(a.save_session(path).ok());
  // only the target is left in the directory: the temporary file was renamed
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});

  // The second agent has another name, to show that a restore brings in the session but not the
  // identity of the agent that saved it.
  auto [b, _b] = scripted_agent(config("other"));
  ASSERT_TRUE(b.restore_session(path).ok());
  EXPECT_EQ(messages_of(b), messages_of(a));
  EXPECT_EQ(b.session()->context, a.session()->context);
  EXPECT_EQ(b.session()->metadata, a.session()->metadata);

  auto state = b.session_state().to_json();
  EXPECT_EQ(state["agent_id"], "other");
  // The message count matches the three messages pushed above, and both times are still 0.
  EXPECT_EQ(state["metadata"], (Value::object({{"created_at", 0}, {"message_count", 3}, {"updated_at", 0}})));
}

// A restore must read and check the whole file before it touches the session. Three different
// failures are tried in a row, and the one message has to survive them all.
TEST(AgentSessionFile, FailuresLeaveStateAlone) {
  TempDir dir;
  auto [a, _] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("keep"));

  auto missing = a.restore_session((dir / "absent.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Session error: No such file or directory (os error 2)");

  // Valid JSON with one required field left out, so the error comes from the structure and not the
  // syntax. The column is left out of the comparison.
  dir.write("nocontext.json", R"({"messages": [], "metadata": {"created_at": 1, "updated_at": 1, "message_count": 0}})");
  auto bad = a.restore_session((dir / "nocontext.json").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("Session error: missing field `context` at line 1 column ", 0), 0u)
      << bad.error().display();

  // The byte \xe9 opens a longer UTF-8 sequence that the following quote does not continue, so the
  // text is rejected for its encoding.
  dir.write("latin1.json", "{\"messages\": [], \"context\": \"\xe9\", \"metadata\": {}}");
  auto latin = a.restore_session((dir / "latin1.json").string());
  EXPECT_EQ(latin.error().display(), "Session error: stream did not contain valid UTF-8");
  EXPECT_EQ(messages_of(a), std::vector<LlmMessage>{LlmMessage::user("keep")});

  // Saving does not create missing parent directories.
  auto nodir = a.save_session((dir / "no" / "such" / "dir.json").string());
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(nodir.error().display(), "Session error: No such file or directory (os error 2)");
}

TEST(AgentSessionFile, SavingOverAFileKeepsItsPermissionsAndReplacesWhole) {
  TempDir dir;
  // The old content is far longer than the new session text, so any leftover tail would show in
  // the comparison at the end.
  auto path = dir.write("s.json", std::string(10000, 'x'));
  ::chmod(path.c_str(), 0640);
  auto [a, _] = scripted_agent();
  ASSERT_TRUE(a.save_session(path.string()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits and leaves out the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.read("s.json"), a.session()->to_file_text());
}

TEST(AgentSessionFile, SavesInPlaceWhereReplacingCannotBeDone) {
  // A session file is a regular file: a FIFO is refused at once (with a
  // reader or without one, which would block the save for good) and stays a
  // FIFO; its reader gets nothing.
  TempDir dir;
  auto [a, _] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("hello"));
  const std::string want = a.session()->to_file_text();
  const auto fifo = dir / "s.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // First without a reader: a plain blocking open for writing would wait here forever.
  auto alone = a.save_session(fifo.string());
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().display(), "Session error: not a regular file");
  // O_NONBLOCK lets the reading end open at once although nobody is writing.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto read = a.save_session(fifo.string());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display(), "Session error: not a regular file");
  // The buffer is larger than the session text, so an unwanted write would fit in whole.
  std::string got(want.size() + 16, '\0');
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  // With nothing written, read gives 0 if there is no writer, or -1 if it would have to wait; both
  // are accepted.
  EXPECT_LE(n, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A file with a second link: both names keep showing one file.
  auto linked = dir.write("linked.json", "old");
  std::filesystem::create_hard_link(linked, dir / "other-name.json");
  // Writing a new file and renaming it would leave the other name with "old". Finding the new text
  // there shows that the file itself was written.
  ASSERT_TRUE(a.save_session(linked.string()).ok());
  EXPECT_EQ(dir.read("other-name.json"), want);
}

TEST(AgentSessionFile, SavesInPlaceWhereTheDirectoryIsReadOnly) {
  // The file is writable but its directory is not: the save writes the file
  // itself and keeps its mode. Run by an unprivileged user in a child process.
  TempDir dir;
  auto [a, _] = scripted_agent();
  a.session_mut()->push(LlmMessage::user("hello"));
  const auto ro = dir / "ro";
  std::filesystem::create_directory(ro);
  auto path = dir.write("ro/s.json", "old text that is longer than nothing");
  // The last digit gives write access to other users, which the child needs after it has switched
  // to a user who does not own the file.
  ASSERT_EQ(::chmod(path.c_str(), 0646), 0);
  // The other user must also be able to pass through the outer directory to reach the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Without write permission nobody but root can create or rename an entry here, which rules out a
  // temporary file.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  // Empties the output buffers before the fork, so the child does not inherit text that is still
  // waiting to be written.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it runs no destructors or test teardown and the
  // directory stays for the parent.
  if (pid == 0) {
    // Root would ignore the permissions, so it is given up first. The group has to change before
    // the user, because afterwards the process no longer has the right to do it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(a.save_session(path.string()).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(ro.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 means the save worked, 1 that it failed and 2 that root could not be given up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read("ro/s.json"), a.session()->to_file_text());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0646u);
  std::vector<std::string> names;
  // No temporary file may be left beside the saved one.
  for (const auto& e : std::filesystem::directory_iterator(ro)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});
}

TEST(AgentSessionFile, NulInPathIsRefused) {
  TempDir dir;
  auto [a, _] = scripted_agent();
  // The explicit length of 7 keeps the leading NUL and the six characters after it. Read as a C
  // string, the path would end at "s.json".
  const std::string path = (dir / "s.json").string() + std::string("\0.other", 7);
  auto saved = a.save_session(path);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "Session error: file name contained an unexpected NUL byte");
  // The refusal must come before anything is created under the shortened name.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
  // Now the shortened name does exist. If the path were cut at the NUL, the restore would complain
  // about this file's content and not about the name.
  dir.write("s.json", "not a session");
  auto restored = a.restore_session(path);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().display(), "Session error: file name contained an unexpected NUL byte");
}

TEST(Metrics, Accumulate) {
  agent::metrics::MetricsCollector m;
  // Only the first duration goes into total_duration: 2 + 1 = 3 seconds over both calls, while the
  // two second values of 1 second are left out.
  m.record_call(std::chrono::seconds(2), std::chrono::seconds(1), 10, 5);
  m.record_call(std::chrono::seconds(1), std::chrono::seconds(1), 1, 1);
  m.record_llm_error();
  m.record_tool_calls(3);
  auto s = m.snapshot();
  // An LLM error is counted separately and does not raise the number of calls.
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(s.llm_errors, 1u);
  EXPECT_EQ(s.tool_calls, 3u);
  EXPECT_EQ(s.prompt_tokens, 11u);
  EXPECT_EQ(s.completion_tokens, 6u);
  EXPECT_EQ(s.total_duration, std::chrono::seconds(3));
  // Adding the largest duration to the 3 seconds already stored would overflow, which raises a
  // panic instead of wrapping around. The refused call must not be counted either.
  EXPECT_THROW(m.record_call(std::chrono::nanoseconds::max(), {}, 0, 0), core::Panic);
  EXPECT_EQ(m.snapshot().calls, 2u);
}

}  // namespace
