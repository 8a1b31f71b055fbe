// Child-process transport: a server process whose standard input and output
// carry one JSON text per line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
// Most bytes of lines held unwritten for the server, requests, notifications
// and answers to its requests together, while the server does not read its
// input (a server may write thousands of requests before it reads one
// answer; 64 MiB holds well over a million answers to "ping"). An answer
// that would pass the bound is dropped, with a warning: the client goes on
// reading, so it never waits on a full pipe while the server waits on the
// client, and that server's request stays unanswered. A request or
// notification that would pass it is refused at once (send fails).
inline constexpr std::size_t kMaxUnwrittenBytes = 64 * 1024 * 1024;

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

  // Where a line sent stands in the stream of lines for the server, for
  // withdraw.
  struct Sent {
    std::uint64_t start = 0;  // bytes queued for this server before it
    std::size_t size = 0;     // line end included
  };
  // Writes `message` and one line feed, behind what is still unwritten, as
  // far as the pipe takes it now; the rest goes out as the server reads, while
  // the client reads (read_line, flush_now). Lines never run into each other.
  // Once the server has ended, the error names that end (exit status or
  // signal). A line that does not fit beside what is unwritten within
  // kMaxUnwrittenBytes is refused at once, and nothing of it queued. `sent`,
  // if given, is set to where the line stands.
  core::rt::Task<core::Status<TransportError>> send(std::string message, Sent* sent = nullptr);
  // Takes back the line `sent` (the last one send queued) if no byte of it
  // has been written yet: for a request whose call was given up. A line
  // partly written stays, to be finished (the server would read the next line
  // into it). Whether it was taken back.
  bool withdraw(const Sent& sent);
  // Queues an answer to a request of the server and writes what the pipe
  // takes now; never waits. Past kMaxUnwrittenBytes the answer is dropped
  // (false), with a warning (summed, per server). A failed write drops what
  // is unwritten (the next send reports the failure).
  bool answer(std::string message);
  // Writes what the pipe takes now of the unwritten lines, without waiting.
  core::Status<TransportError> flush_now();
  // Bytes queued and not written yet.
  std::size_t unwritten() const { return outbox_.size() - outbox_pos_; }
  // The end of the server, once it has ended: its process exited (it is then
  // reaped at once, its process group killed) and nobody writes to its output
  // any more. A launcher that exits while the server it started goes on is
  // no end.
  std::optional<std::string> server_end();

  // For whoever found the server's output ended (read_line_now said Ended):
  // waits a moment for the process's exit, then settles the server's end. A
  // process that closed its output and runs on is stopped (its group killed,
  // as at a drop) and the server taken for ended; a launcher's zombie whose
  // server held the output is reaped now.
  core::rt::Task<void> output_ended();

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
  // readable_now after. Called by whoever holds what serialises the reads.
  template <class Handler>
  void when_readable(Handler handler) {
    stdout_.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(handler));
  }
  // The same, once the server's input takes bytes again (or the transport
  // closes).
  template <class Handler>
  void when_writable(Handler handler) {
    stdin_.async_wait(boost::asio::posix::descriptor_base::wait_write, std::move(handler));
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
  // Shared with whoever reports the server's state without holding the
  // transport (see server_end below); it outlives the transport.
  const std::shared_ptr<Child>& child() const { return child_; }

 private:
  StdioTransport(std::shared_ptr<Child> child, int stdin_fd, int stdout_fd);

  // Refills the read buffer; 0 means the output ended.
  core::rt::Task<core::Result<std::size_t, TransportError>> fill();
  // Refills the read buffer from what the pipe holds now: nullopt when it
  // holds nothing yet, 0 when the output ended.
  core::Result<std::optional<std::size_t>, TransportError> fill_now();
  // Empties the line buffer for the next line, letting go of a large one.
  void clear_line();
  // Drops the rest of a line that was refused as too large.
  core::rt::Task<core::Status<TransportError>> skip_rest_of_line();
  // Drops what the buffer holds of such a line: true once its end was found
  // (or none was being dropped), false when the buffer ran out first.
  bool skip_buffered();
  // Takes the buffered bytes up to the next line end into the line: the
  // line once whole (or its refusal: too large, invalid UTF-8), nullopt when
  // the buffer ran out first.
  std::optional<core::Result<std::string_view, TransportError>> take_buffered();
  // Queues one line behind what is unwritten.
  void enqueue(const std::string& message);
  // Lets go of the queue's bytes once all are written (or dropped): a burst
  // of large lines leaves no large buffer behind.
  void release_written();
  // Why the output ended, waiting a moment (once) for the process's exit.
  core::rt::Task<std::string> end_description();
  // Waits a moment (once per transport) for the process's exit, if it has
  // not exited yet.
  core::rt::Task<void> await_exit();

  std::shared_ptr<Child> child_;
  boost::asio::posix::stream_descriptor stdin_;
  boost::asio::posix::stream_descriptor stdout_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  bool exit_awaited_ = false;

  // Lines for the server not written yet (requests, notifications, answers),
  // in order; written from outbox_pos_ on.
  std::string outbox_;
  std::size_t outbox_pos_ = 0;
  std::uint64_t outbox_base_ = 0;  // bytes queued before outbox_[0], over the transport's life
  std::optional<Sent> last_sent_;  // the last line send queued, while it may be withdrawn

  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string line_;
  bool line_done_ = true;   // line_ holds a whole line (or nothing)
  bool skipping_ = false;   // inside the rest of a too-large line
};

// The end of the server of `child` (see StdioTransport::server_end), for a
// reporter that does not hold the transport. Thread-safe.
std::optional<std::string> server_end(StdioTransport::Child& child);

}  // namespace agent::mcp::transport
