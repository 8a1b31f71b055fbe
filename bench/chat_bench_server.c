/* A chat-completions server for benchmarks: one thread, epoll, keep-alive.
 * A request whose body holds a tool result gets the final answer; any other
 * gets a call of the `add` tool. Prints its port on the first line of stdout;
 * each line read from stdin is answered with the number of connections
 * accepted so far; end of stdin stops it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* Connections are indexed by file descriptor, so this bounds the descriptor number and not just
   the number of open connections. */
#define MAX_CONN 4096
#define BUF 262144

static const char *TOOL_CALL =
    "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
    "\"message\":{\"role\":\"assistant\",\"content\":null,\"tool_calls\":[{\"id\":\"call_1\",\"type\":\"function\","
    "\"function\":{\"name\":\"add\",\"arguments\":\"{\\\"a\\\":1,\\\"b\\\":2}\"}}]},\"finish_reason\":\"tool_calls\"}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7}}";
static const char *ANSWER =
    "{\"id\":\"chatcmpl-2\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
    "\"message\":{\"role\":\"assistant\",\"content\":\"3\"},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_tokens\":7}}";

struct conn {
  char *buf;
  size_t len;
};

/* Static, so each buf starts as NULL. A buffer is allocated when its descriptor is first used and
   then kept for later connections with that number. */
static struct conn conns[MAX_CONN];

static long header_length(const char *head, size_t n) {
  for (size_t i = 0; i + 15 < n; i++) {
    /* The name must follow a newline and is compared without regard to case. The loop bound keeps
       all 15 compared bytes inside the head; i + 16 is just past the colon, and atol skips the
       spaces there. */
    if ((head[i] == '\n') && strncasecmp(head + i + 1, "content-length:", 15) == 0) return atol(head + i + 16);
  }
  /* A request without the header counts as having no body. */
  return 0;
}

/* Answers every complete request in the buffer; -1 when the peer must go. */
static int serve(int fd, struct conn *c) {
  for (;;) {
    char *end = memmem(c->buf, c->len, "\r\n\r\n", 4);
    /* A full buffer with no blank line can never become a complete request, so the peer is
       dropped. */
    if (end == NULL) return c->len < BUF ? 0 : -1;
    size_t head = (size_t)(end - c->buf) + 4;
    long body = header_length(c->buf, head);
    /* Refusing what cannot fit also means that a return of 0 leaves the buffer short of full, so
       the next recv has room. */
    if (body < 0 || head + (size_t)body > BUF) return -1;
    if (c->len < head + (size_t)body) return 0;
    /* Matches these 13 bytes exactly; a space after the colon would make it miss and send the tool
       call again. */
    const char *reply = memmem(c->buf + head, (size_t)body, "\"role\":\"tool\"", 13) ? ANSWER : TOOL_CALL;
    char out[4096];
    int n = snprintf(out, sizeof out,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                     strlen(reply), reply);
    /* MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that ends the
       process. A partial send also drops the peer. */
    if (send(fd, out, (size_t)n, MSG_NOSIGNAL) != n) return -1;
    /* Moves the start of a following request to the front. With 500 bytes held, a head of 120 and
       a body of 300, 80 remain for the next turn. */
    memmove(c->buf, c->buf + head + body, c->len - head - (size_t)body);
    c->len -= head + (size_t)body;
  }
}

int main(void) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 1024) != 0) return 1;
  socklen_t len = sizeof addr;
  /* The port was left at zero, so the kernel chose one, and this reads it back. */
  getsockname(lfd, (struct sockaddr *)&addr, &len);
  printf("%d\n", ntohs(addr.sin_port));
  /* stdout is fully buffered on a pipe, so without the flush the reader would wait for the port. */
  fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  ev.data.fd = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  long accepted = 0;
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (c >= MAX_CONN) {
          close(c);
          continue;
        }
        accepted++;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (conns[c].buf == NULL) conns[c].buf = malloc(BUF);
        conns[c].len = 0;
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
      } else if (fd == 0) {
        char line[64];
        ssize_t r = read(0, line, sizeof line);
        if (r <= 0) return 0;
        printf("%ld\n", accepted);
        fflush(stdout);
      } else {
        struct conn *c = &conns[fd];
        ssize_t r = recv(fd, c->buf + c->len, BUF - c->len, 0);
        /* The order counts: a closed or failed read stops at the first test, so a negative r is
           never added to the length; otherwise the length grows before serve looks at the buffer. */
        if (r <= 0 || (c->len += (size_t)r, serve(fd, c) < 0)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
          close(fd);
          c->len = 0;
        }
      }
    }
  }
}
