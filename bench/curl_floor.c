/* The floor under Zarquel: libcurl and OpenSSL doing HTTPS requests and
 * nothing else. bench/run measures it the way it measures the program,
 * through the same proxy and trust (HTTPS_PROXY, SSL_CERT_FILE).
 *
 *   curl_floor URL [keep|cleanup|trim|store]
 *
 * It sends one request, writes "1" on standard output (the driver's sign that
 * the request is done, "0" if it failed) and waits; each SIGUSR1 makes it send
 * one more request, as one pass of the program would, and SIGTERM ends it.
 *
 * With "keep" the easy handle, and with it the connection and its TLS state,
 * stays alive while waiting, as a cached connection would; with "cleanup" it is
 * cleaned up after each request, so each request builds its trust store
 * afresh, and with "trim" malloc_trim(0) then hands the freed heap pages back.
 * With "store" one handle serves every request but its connection is closed
 * after each and no TLS session is resumed: every request makes a new
 * connection and a full handshake, while the trust store libcurl built for the
 * first one is kept. */
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t sink(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

static CURL *new_handle(const char *url, int close_after) {
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
  const char *bundle = getenv("SSL_CERT_FILE");
  if (bundle != NULL) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(easy, CURLOPT_CAPATH, NULL);
  if (close_after) {
    /* A new connection and a full handshake every time: no resumed session. */
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  return easy;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [keep|cleanup|trim|store]\n", argv[0]);
    return 2;
  }
  const char *mode = argc > 2 ? argv[2] : "cleanup";
  const int keep = strcmp(mode, "keep") == 0;
  const int store = strcmp(mode, "store") == 0;
  const int trim = strcmp(mode, "trim") == 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &signals, NULL);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *easy = NULL;
  int ok = 1;
  for (;;) {
    if (easy == NULL) easy = new_handle(argv[1], store);
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) ok = 0;
    if (!keep && !store) {
      curl_easy_cleanup(easy);
      easy = NULL;
    }
    if (trim) malloc_trim(0);
    printf("%d\n", rc == CURLE_OK ? 1 : 0);
    fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    if (sig == SIGTERM) break;
  }
  return ok ? 0 : 1;
}
