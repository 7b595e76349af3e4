/* The floor of the benchmarks over stdio: what one request line costs through a pair of pipes
 * when the server does no work at all. For every line it reads on standard input it writes the
 * same fixed answer line to standard output, with one read and one write system call where the
 * pipe allows, and it ends at the end of its input. Built by bench/report.sh.
 */
#include <string.h>
#include <unistd.h>

static const char kAnswer[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

static int write_all(const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(void) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;
    /* One answer per line feed read: a client that sends several lines at once gets as many. */
    for (const char *at = buffer; (at = memchr(at, '\n', (size_t)(buffer + n - at))) != NULL; ++at) {
      if (write_all(kAnswer, sizeof kAnswer - 1) != 0) return 1;
    }
  }
}
