/* Streaming memory stays a few strips whatever the height: a 16384 x 2048
 * RGB image (96 MiB of samples) is encoded from generated rows to a file and
 * decoded back from it, each in a fresh child process whose peak resident
 * size (VmHWM) is read before and after. Neither side ever holds the image. */
#define _POSIX_C_SOURCE 200809L

#include <kivor/kivor.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

static const kv_image_desc kImage = {16384, 2048, 3, 8, 0, 0};
static const uint32_t kSeed = 77;

/* Peak resident size in KiB, or -1. */
static long vm_hwm_kib(void) {
  char line[256];
  long kib = -1;
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  fclose(f);
  return kib;
}

static kv_status generate_rows(void* user, uint32_t first_row, uint32_t row_count, void* rows,
                               size_t bytes_per_row) {
  fill_rows(&kImage, kSmooth, kSeed, first_row, row_count, (unsigned char*)rows, bytes_per_row);
  return KV_OK;
}

static kv_status write_to_file(void* user, const void* bytes, size_t size) {
  return fwrite(bytes, 1, size, (FILE*)user) == size ? KV_OK : KV_ERROR_IO;
}

static kv_status read_from_file(void* user, void* buffer, size_t size, size_t* got) {
  *got = fread(buffer, 1, size, (FILE*)user);
  return ferror((FILE*)user) ? KV_ERROR_IO : KV_OK;
}

/* Compares every delivered row with the generated one. */
typedef struct Checker {
  unsigned char* expected; /* one row */
  uint32_t next_row;
  int wrong;
} Checker;

static kv_status check_rows(void* user, const kv_info* info, uint32_t first_row,
                            uint32_t row_count, void* rows, size_t bytes_per_row) {
  Checker* c = (Checker*)user;
  const size_t n = row_bytes(&kImage);
  uint32_t y;
  if (first_row != c->next_row) c->wrong = 1;
  for (y = 0; y < row_count; ++y) {
    fill_rows(&kImage, kSmooth, kSeed, first_row + y, 1, c->expected, n);
    if (memcmp(c->expected, (const unsigned char*)rows + (size_t)y * bytes_per_row, n) != 0)
      c->wrong = 1;
  }
  c->next_row = first_row + row_count;
  return KV_OK;
}

typedef struct Run {
  const char* path;
  int threads;
  int encode; /* else decode */
} Run;

/* In the child: the job alone, between two readings of the peak. */
static int run_job(const Run* run, long* growth_kib) {
  const kv_options o = options_of(0, run->threads);
  FILE* f = fopen(run->path, run->encode ? "wb" : "rb");
  Checker c;
  kv_status r;
  long before, after;
  if (f == NULL) return 0;
  c.expected = (unsigned char*)xmalloc(row_bytes(&kImage));
  c.next_row = 0;
  c.wrong = 0;
  memset(c.expected, 0, row_bytes(&kImage));
  /* Peak back to the present size, where the kernel allows it. */
  {
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != NULL) {
      fputs("5", clear);
      fclose(clear);
    }
  }
  before = vm_hwm_kib();
  if (run->encode)
    r = kv_encode_stream(&kImage, generate_rows, NULL, &o, write_to_file, f);
  else
    r = kv_decode_stream(read_from_file, f, &o, check_rows, &c, NULL);
  after = vm_hwm_kib();
  if (fclose(f) != 0) r = KV_ERROR_IO;
  *growth_kib = before < 0 || after < 0 ? -1 : after - before;
  if (r != KV_OK) fprintf(stderr, "status %d (%s)\n", (int)r, kv_status_text(r));
  return r == KV_OK && (run->encode || (!c.wrong && c.next_row == kImage.height));
}

/* Runs the job in a fresh child; nonzero when it succeeded. */
static int in_child(const Run* run, long* growth_kib) {
  long result[2] = {0, -1};
  int fds[2], status = 0;
  pid_t pid;
  require(pipe(fds) == 0, "a pipe");
  fflush(NULL);
  pid = fork();
  require(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    result[0] = run_job(run, &result[1]);
    if (write(fds[1], result, sizeof result) != (ssize_t)sizeof result) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], result, sizeof result) != (ssize_t)sizeof result) result[0] = 0;
  close(fds[0]);
  waitpid(pid, &status, 0);
  *growth_kib = result[1];
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && result[0] != 0;
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  const long image_kib = (long)(row_bytes(&kImage) * kImage.height / 1024);
  const long strip_kib = (long)(row_bytes(&kImage) * 128 / 1024); /* level 0: 128-row strips */
  const long bound_kib = 8 * strip_kib + 16 * 1024;
  static const int decode_threads[] = {1, 4};
  char dir[512], path[600];
  long growth = 0;
  size_t i;
  Run run;
  snprintf(dir, sizeof dir, "%s/kivor_memory_XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  require(mkdtemp(dir) != NULL, "a temporary folder");
  snprintf(path, sizeof path, "%s/wide.kivor", dir);
  run.path = path;

  run.encode = 1;
  run.threads = 2;
  EXPECT(in_child(&run, &growth), "streaming encode of %ux%u", kImage.width, kImage.height);
  printf("encode stream, 2 threads: peak grew by %ld KiB (image %ld KiB, strip %ld KiB)\n", growth,
         image_kib, strip_kib);
  EXPECT(growth >= 0, "VmHWM readable");
  EXPECT(growth <= bound_kib, "encode holds %ld KiB, more than 8 strips and 16 MiB (%ld KiB)",
         growth, bound_kib);

  run.encode = 0;
  for (i = 0; i < sizeof decode_threads / sizeof decode_threads[0]; ++i) {
    run.threads = decode_threads[i];
    EXPECT(in_child(&run, &growth), "streaming decode, threads %d", run.threads);
    printf("decode stream, %d thread%s: peak grew by %ld KiB\n", run.threads,
           run.threads == 1 ? "" : "s", growth);
    EXPECT(growth >= 0, "VmHWM readable");
    EXPECT(growth <= bound_kib,
           "decode, threads %d, holds %ld KiB, more than 8 strips and 16 MiB (%ld KiB)",
           run.threads, growth, bound_kib);
  }
  remove(path);
  rmdir(dir);
  return report("memory_test");
}
