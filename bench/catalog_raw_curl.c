/* The reference for bench/catalog_get_branch.py: the same GET as
 * Client.get_branch("main"), in a plain libcurl loop, one easy handle per
 * thread, keep-alive. Each thread makes WARM calls; then the program prints
 * "ready", waits for a line on its standard input, and the threads make
 * CALLS timed calls each; it prints the seconds from that line to the last
 * thread's end, and the process's CPU seconds over the same span.
 *
 * The request's header lines follow on the command line, so that it sends
 * the same bytes as the client ("Accept-Encoding: gzip" arms libcurl's
 * decoding, as the client's does).
 *
 *     catalog_raw_curl URL THREADS CALLS WARM [HEADER-LINE...]
 */
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static const char *url;
static long calls, warm;
static struct curl_slist *headers;
static const char *accept_encoding;
static pthread_barrier_t warmed, go;
static double began, began_cpu;

struct body {
  char data[4096];
  size_t used;
};

static size_t on_body(char *data, size_t size, size_t count, void *user) {
  struct body *b = user;
  size_t n = size * count;
  if (b->used + n <= sizeof b->data) memcpy(b->data + b->used, data, n);
  b->used += n;
  return n;
}

static double clock_seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int call(CURL *curl, struct body *b) {
  b->used = 0;
  long status = 0;
  if (curl_easy_perform(curl) != CURLE_OK) return 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 && b->used > 0;
}

static void *run(void *unused) {
  (void)unused;
  CURL *curl = curl_easy_init();
  struct body b;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (accept_encoding != NULL) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, accept_encoding);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &b);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long failed = 0;
  for (long i = 0; i < warm; i++) failed += !call(curl, &b);
  pthread_barrier_wait(&warmed);
  pthread_barrier_wait(&go);
  for (long i = 0; i < calls; i++) failed += !call(curl, &b);
  curl_easy_cleanup(curl);
  return (void *)failed;
}

int main(int argc, char **argv) {
  if (argc < 5) return fprintf(stderr, "usage: %s URL THREADS CALLS WARM [HEADER-LINE...]\n", argv[0]), 2;
  url = argv[1];
  int threads = atoi(argv[2]);
  calls = atol(argv[3]);
  warm = atol(argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int i = 5; i < argc; i++) {
    if (strncasecmp(argv[i], "accept-encoding: ", 17) == 0) {
      accept_encoding = argv[i] + 17;
    } else if (strcasecmp(argv[i], "accept: */*") != 0) {  /* libcurl's own */
      headers = curl_slist_append(headers, argv[i]);
    }
  }
  if (threads < 1 || threads > 256) return 2;
  pthread_barrier_init(&warmed, NULL, (unsigned)threads + 1);
  pthread_barrier_init(&go, NULL, (unsigned)threads + 1);
  pthread_t ids[256];
  for (int i = 0; i < threads; i++) pthread_create(&ids[i], NULL, run, NULL);
  pthread_barrier_wait(&warmed);
  printf("ready\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) return 2;
  began = clock_seconds(CLOCK_MONOTONIC);
  began_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  pthread_barrier_wait(&go);
  long failed = 0;
  for (int i = 0; i < threads; i++) {
    void *r;
    pthread_join(ids[i], &r);
    failed += (long)r;
  }
  double elapsed = clock_seconds(CLOCK_MONOTONIC) - began;
  double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - began_cpu;
  if (failed) return fprintf(stderr, "%ld calls failed\n", failed), 1;
  printf("%.6f %.6f\n", elapsed, cpu);
  return 0;
}
