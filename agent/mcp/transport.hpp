// Child-process transport: a server process whose standard input and output
// carry one JSON text per line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace agent::mcp::transport {

class TransportError {
 public:
  enum class Kind { Io, Process, NoStdout, NoStdin };

  static TransportError Io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TransportError Process(std::string text) { return {Kind::Process, std::move(text)}; }
  static TransportError NoStdout() { return {Kind::NoStdout, {}}; }
  static TransportError NoStdin() { return {Kind::NoStdin, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// Size of the buffered reader in front of the child's output.
inline constexpr std::size_t kReadBufferSize = 8192;
// Largest accepted line, line end included.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Kills and reaps every server process still running (each one's whole
// process group); for the host's exit. The transports stay valid: their
// later reads see the end of the output.
void stop_all_servers();

// The server process and its two pipes. The child runs in a process group of
// its own; destroying the transport closes the pipes, kills the group and
// reaps the child. If the process ends without that (a signal, `_exit`), the
// server process is killed with it.
class StdioTransport {
 public:
  // Starts `command` (looked up on the search path unless it holds a "/")
  // with `args`; standard error is inherited, no descriptor beyond the three
  // standard streams is. A NUL byte in the command or an argument is refused.
  static core::Result<std::unique_ptr<StdioTransport>, TransportError> start(
      const std::string& command, const std::vector<std::string>& args);

  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Writes `message` and one line feed. A line is always written whole: what
  // a cancelled send left unwritten goes out before the next message.
  core::rt::Task<core::Status<TransportError>> send(std::string message);

  // Reads the next line (line end included) into the transport's line buffer
  // and returns a view of it, valid until the next read. The end of the
  // server's output (whoever holds it, not the exit of the started process),
  // invalid UTF-8 and a line over kMaxLineBytes are errors.
  core::rt::Task<core::Result<std::string_view, TransportError>> read_line();

  // What read_line_now found.
  struct Now {
    enum class Kind {
      Line,   // a whole line (line end included), valid until the next read
      Later,  // no whole line yet; what came of one stays buffered
      Ended,  // the output ended or reading failed: left for the next read_line
    };
    Kind kind;
    std::string_view line;
  };
  // The next line, from what is already there (the buffer and what the pipe
  // holds now) without ever waiting. A line refused (invalid UTF-8, over
  // kMaxLineBytes) is an error as in read_line, and consumed.
  core::Result<Now, TransportError> read_line_now();

  // Whether the buffer holds bytes no read has taken yet.
  bool buffered() const { return pos_ < len_; }
  // Calls `handler` (with an error code, on a runtime worker) once bytes
  // arrive on the server's output, or it ends, or the transport closes.
  // Bytes already in the pipe when the wait is set up may not count: look at
  // readable_now after. Both may be called beside a reader, without holding
  // what serialises the reads: they only wait on or poll the descriptor.
  template <class Handler>
  void when_readable(Handler handler) {
    stdout_.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(handler));
  }
  // Whether the pipe holds bytes now (or its writer went), without waiting.
  bool readable_now();

  pid_t pid() const;

  // In a forked child, for a transport made before the fork: closes this
  // process's copies of the pipes without touching the parent's runtime
  // (whose reactor the child shares) or its server process. The object must
  // then be left undestroyed.
  void close_after_fork();

  struct Child;  // the process and what is known of its end

 private:
  StdioTransport(std::shared_ptr<Child> child, int stdin_fd, int stdout_fd);

  // Refills the read buffer; 0 means the output ended.
  core::rt::Task<core::Result<std::size_t, TransportError>> fill();
  // Refills the read buffer from what the pipe holds now: nullopt when it
  // holds nothing yet, 0 when the output ended.
  core::Result<std::optional<std::size_t>, TransportError> fill_now();
  // Drops the rest of a line that was refused as too large.
  core::rt::Task<core::Status<TransportError>> skip_rest_of_line();
  // Drops what the buffer holds of such a line: true once its end was found
  // (or none was being dropped), false when the buffer ran out first.
  bool skip_buffered();
  // Takes the buffered bytes up to the next line end into the line: the
  // line once whole (or its refusal: too large, invalid UTF-8), nullopt when
  // the buffer ran out first.
  std::optional<core::Result<std::string_view, TransportError>> take_buffered();
  // Writes what is left of the current line.
  core::rt::Task<core::Status<TransportError>> flush_pending();
  // Why the output ended, waiting a moment (once) for the process's exit.
  core::rt::Task<std::string> end_description();

  std::shared_ptr<Child> child_;
  boost::asio::posix::stream_descriptor stdin_;
  boost::asio::posix::stream_descriptor stdout_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  bool exit_awaited_ = false;

  std::string pending_;          // unwritten rest of the current line
  std::size_t pending_pos_ = 0;

  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string line_;
  bool line_done_ = true;   // line_ holds a whole line (or nothing)
  bool skipping_ = false;   // inside the rest of a too-large line
};

}  // namespace agent::mcp::transport
