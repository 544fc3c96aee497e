/* A keep-alive HTTP/1.1 server for benchmarks: N worker processes share one
 * listening socket on loopback and answer every request with one canned
 * catalog branch. It prints its port, then, for each "cpu" line on its
 * standard input, one line with each worker's CPU seconds so far, so that a
 * bench can tell a round where a worker was saturated.
 *
 *     catalog_canned_server WORKERS
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static const char body[] = "{\"data\":{\"name\":\"main\",\"hash\":\"6b86b273ff34fce1\"},\"metadata\":{}}";
static char response[256];
static size_t response_len;

struct conn {
  int fd;
  size_t used;
  char buf[16384];
};

/* Answers every complete request in the buffer; a request's body is skipped
 * by its content-length. Returns -1 when the connection is to be closed. */
static int serve_buffer(struct conn *c) {
  for (;;) {
    char *end = memmem(c->buf, c->used, "\r\n\r\n", 4);
    if (end == NULL) return c->used == sizeof c->buf ? -1 : 0;
    size_t head = (size_t)(end - c->buf) + 4;
    size_t length = 0;
    for (char *p = c->buf; p < end; p++) {
      if ((p == c->buf || p[-1] == '\n') && strncasecmp(p, "content-length:", 15) == 0) {
        length = strtoul(p + 15, NULL, 10);
      }
    }
    if (c->used < head + length) return 0;
    if (write(c->fd, response, response_len) != (ssize_t)response_len) return -1;
    memmove(c->buf, c->buf + head + length, c->used - head - length);
    c->used -= head + length;
  }
}

static void worker(int listener) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (c == NULL) {
        int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c = calloc(1, sizeof *c);
        c->fd = fd;
        struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        continue;
      }
      ssize_t got = read(c->fd, c->buf + c->used, sizeof c->buf - c->used);
      if (got > 0) {
        c->used += (size_t)got;
        if (serve_buffer(c) == 0) continue;
      } else if (got < 0 && errno == EAGAIN) {
        continue;
      }
      close(c->fd);
      free(c);
    }
  }
}

static double cpu_seconds(pid_t pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) return -1;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  char *p = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  /* Fields after the name: state is 3rd, utime the 14th, stime the 15th. */
  if (p == NULL || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

int main(int argc, char **argv) {
  int workers = argc > 1 ? atoi(argv[1]) : 4;
  response_len = (size_t)snprintf(response, sizeof response,
                                  "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %zu\r\n\r\n%s",
                                  sizeof body - 1, body);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr *)&addr, len) != 0 || listen(listener, 1024) != 0) return perror("listen"), 1;
  getsockname(listener, (struct sockaddr *)&addr, &len);
  pid_t pids[64];
  if (workers < 1 || workers > 64) workers = 4;
  for (int i = 0; i < workers; i++) {
    pids[i] = fork();
    if (pids[i] == 0) worker(listener);
  }
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    for (int i = 0; i < workers; i++) printf("%s%.3f", i ? " " : "", cpu_seconds(pids[i]));
    printf("\n");
    fflush(stdout);
  }
  for (int i = 0; i < workers; i++) kill(pids[i], SIGTERM);
  while (wait(NULL) > 0) {
  }
  return 0;
}
