/* The memory floor under Zarquel: libcurl and OpenSSL doing one HTTPS request
 * and nothing else, then waiting for SIGTERM. bench/run measures it the way it
 * measures the program, through the same proxy and trust (HTTPS_PROXY,
 * SSL_CERT_FILE).
 *
 *   curl_floor URL [keep|trim]
 *
 * With "keep" the easy handle, and with it the connection and its TLS state,
 * stays alive while waiting, as a cached connection would; otherwise it is
 * cleaned up, and with "trim" malloc_trim(0) then hands the freed heap pages
 * back. "1" on standard output tells the driver that the request is done. */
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

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [keep|trim]\n", argv[0]);
    return 2;
  }
  const char *mode = argc > 2 ? argv[2] : "";
  const int keep = strcmp(mode, "keep") == 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, NULL);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink);
  const char *bundle = getenv("SSL_CERT_FILE");
  if (bundle != NULL) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(easy, CURLOPT_CAPATH, NULL);
  const CURLcode rc = curl_easy_perform(easy);
  if (!keep) curl_easy_cleanup(easy);
  if (strcmp(mode, "trim") == 0) malloc_trim(0);
  printf("%d\n", rc == CURLE_OK ? 1 : 0);
  fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return rc == CURLE_OK ? 0 : 1;
}
