// The shell tool: runs a command line with `sh -c` and reports its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "react/tool/registry.hpp"

namespace agent::tools::bash {

// Of each output stream the tool keeps this many bytes from its start and this
// many from its end, so a stream of up to 2 MiB comes back whole; what lies
// between is replaced by a line saying how many bytes were left out.
inline constexpr std::size_t kKeptHead = 1024 * 1024;
inline constexpr std::size_t kKeptTail = 1024 * 1024;

struct BashToolConfig {
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::vector<std::string>> allowed_commands;
  std::optional<std::vector<std::string>> blocked_commands;
  std::chrono::seconds timeout{300};
};

class BashTool : public react::tool::registry::Tool {
 public:
  // `workspace_root` switches the command screens on.
  BashTool(std::string name, std::optional<std::filesystem::path> workspace_root);

  std::string_view name() const override { return name_; }
  std::string description() const override;
  std::string category() const override { return "system"; }
  // A cancelled call kills the command and what it started.
  react::tool::registry::ToolResult run(const core::json::Value& args) const override;
  bool watches_cancellation() const override { return true; }
  // An object with the required string "command".
  core::json::Value json_schema() const override { return *shared_schema(); }
  std::shared_ptr<const core::json::Value> shared_schema() const override;
  react::tool::descriptor::ToolDefinition to_openai_definition() const override;

 private:
  std::string name_;
  BashToolConfig config_;
  std::optional<std::filesystem::path> workspace_root_;
};

// Kills every shell command still running and every process still in its
// session, whatever group it moved to (what left the session is left alone);
// for the host's exit. The runs waiting on them end as their pipes close.
void end_all_commands();

}  // namespace agent::tools::bash
