/* The floor of the benchmarks over stdio: what one request line costs through a pair of pipes
 * when the server does no work at all. For every line it reads on standard input it writes the
 * same fixed answer line to standard output, with one read and one write system call where the
 * pipe allows, and it ends at the end of its input. Built by bench/report.sh.
 *
 *   bench_stdio_floor [FILE]   the answer line: a ping's answer, or the content of FILE (a large
 *                              answer read once at start, written as it is and a line feed)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kPingAnswer[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}";

static int write_all(const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The answer line with its line feed, from the file or the ping's answer; NULL when unreadable. */
static char *read_answer(const char *path, size_t *size) {
  char *answer;
  if (path == NULL) {
    *size = sizeof kPingAnswer - 1;
    answer = malloc(*size + 1);
    if (answer != NULL) memcpy(answer, kPingAnswer, *size);
  } else {
    FILE *file = fopen(path, "rb");
    long length;
    if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (length = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0) {
      if (file != NULL) fclose(file);
      return NULL;
    }
    *size = (size_t)length;
    answer = malloc(*size + 1);
    if (answer != NULL && fread(answer, 1, *size, file) != *size) {
      free(answer);
      answer = NULL;
    }
    fclose(file);
  }
  if (answer != NULL) answer[(*size)++] = '\n';
  return answer;
}

int main(int argc, char **argv) {
  size_t size;
  char *answer = read_answer(argc > 1 ? argv[1] : NULL, &size);
  if (answer == NULL) {
    fprintf(stderr, "bench_stdio_floor: cannot read %s\n", argv[1]);
    return 2;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;
    /* One answer per line feed read: a client that sends several lines at once gets as many. */
    for (const char *at = buffer; (at = memchr(at, '\n', (size_t)(buffer + n - at))) != NULL; ++at) {
      if (write_all(answer, size) != 0) return 1;
    }
  }
}
