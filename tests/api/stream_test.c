/* The streaming API: the callbacks' promises (rows in order and each once,
 * never two callbacks at a time), the same bytes and samples as the memory
 * calls, a failing callback stopping its job, and jobs on two threads. */
#define _POSIX_C_SOURCE 200809L

#include <kivor/kivor.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* For true arrays only; a pointer would give a wrong number. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* What every callback of one job shares: calls that overlap, and calls made
 * after one of them failed (the job should have stopped). */
typedef struct Job {
  /* Only ever tried, never waited for: blocking would put overlapping callbacks in line and hide
     the very fault the tests look for. */
  pthread_mutex_t busy;
  int overlapped;
  int failed;
  /* Must stay 0 in a correct job; it covers every callback that shares this Job, not just the
     failing one. */
  int calls_after_failure;
  int fail_at; /* this job's failing call of the chosen callback, 1-based; 0 never */
} Job;

/* Clearing comes before pthread_mutex_init, as the other order would wipe the mutex. Whoever calls
   this destroys the mutex once the job has returned. */
static void job_init(Job* j, int fail_at) {
  memset(j, 0, sizeof *j);
  pthread_mutex_init(&j->busy, NULL);
  j->fail_at = fail_at;
}

/* Nonzero when the call holds the job's lock and must release it. */
static int job_enter(Job* j) {
  /* A failed try means another callback of this job is still running. The call is noted and goes
     on without the lock, so the job finishes and the test can report it. */
  if (pthread_mutex_trylock(&j->busy) != 0) {
    j->overlapped = 1;
    return 0;
  }
  if (j->failed) ++j->calls_after_failure;
  return 1;
}

/* Takes the result of job_enter: a call that did not get the lock must not release it, since
   another callback owns it. */
static void job_leave(Job* j, int held) {
  if (held) pthread_mutex_unlock(&j->busy);
}

/* Decides whether call number `call` of a callback is the failing one. */
static kv_status job_outcome(Job* j, int fails_here, int call, kv_status status) {
  /* Calls are numbered from 1, so a fail_at of 0 matches none. With 3, calls 1 and 2 succeed and
     the third fails; any later call would succeed again, but job_enter has counted it by then. */
  if (fails_here && call == j->fail_at) {
    j->failed = 1;
    return status;
  }
  return KV_OK;
}

/* ---- encoding callbacks ---- */

typedef struct Feeder {
  const TestImage* img;
  Job* job;
  /* The row the next request must start with, equal to the number of rows delivered so far. */
  uint32_t next_row;
  int calls;
  int broken; /* rows out of order, asked twice, or a wrong row distance */
  int fails;  /* this callback is the job's failing one */
  kv_status fail_with;
} Feeder;

/* Plays the image source for kv_encode_stream and checks each request against next_row. Requests
   for rows 0 to 127 and then from 128 pass; asking for row 0 again sets broken. */
static kv_status feed_rows(void* user, uint32_t first_row, uint32_t row_count, void* rows,
                           size_t bytes_per_row) {
  Feeder* f = (Feeder*)user;
  const kv_image_desc* d = &f->img->desc;
  const size_t n = row_bytes(d);
  const int held = job_enter(f->job);
  /* Decided before the copy, yet the rows are still delivered on the failing call: the status
     alone has to stop the job. */
  const kv_status r = job_outcome(f->job, f->fails, ++f->calls, f->fail_with);
  uint32_t y;
  /* Also keeps the copy within the image and the caller's rows. After a bad request next_row stays
     put, so the flag is never cleared by later good ones. */
  if (first_row != f->next_row || row_count == 0 || first_row + row_count > d->height ||
      bytes_per_row < n) {
    f->broken = 1;
  } else {
    for (y = 0; y < row_count; ++y)
      memcpy((unsigned char*)rows + (size_t)y * bytes_per_row,
             f->img->pixels + (size_t)(first_row + y) * d->bytes_per_row, n);
    f->next_row += row_count;
  }
  job_leave(f->job, held);
  return r;
}

/* Collects the encoded file in memory; its bytes belong to the caller of encode_streamed, who
   frees them even after a failed job. */
typedef struct Writer {
  Bytes bytes;
  Job* job;
  int calls;
  int fails;
  kv_status fail_with;
} Writer;

/* Appends in call order without any offset, so the collected bytes equal the file only if the
   encoder writes strictly front to back. */
static kv_status take_bytes(void* user, const void* bytes, size_t size) {
  Writer* w = (Writer*)user;
  const int held = job_enter(w->job);
  const kv_status r = job_outcome(w->job, w->fails, ++w->calls, w->fail_with);
  bytes_append(&w->bytes, bytes, size);
  job_leave(w->job, held);
  return r;
}

/* ---- decoding callbacks ---- */

/* Serves each request from pieces of 1, 3, 5 .. 31 bytes, as a socket or
 * pipe would deliver them; a request is filled whole unless the data ends. */
typedef struct PieceReader {
  const Bytes* file;
  Job* job;
  size_t pos;
  /* Runs on across requests, so piece sizes do not restart with each one and fall differently on
     the file's fields. */
  unsigned piece;
  int calls;
  int fails;
  kv_status fail_with;
} PieceReader;

static kv_status read_pieces(void* user, void* buffer, size_t size, size_t* got) {
  PieceReader* p = (PieceReader*)user;
  const int held = job_enter(p->job);
  const kv_status r = job_outcome(p->job, p->fails, ++p->calls, p->fail_with);
  size_t done = 0;
  /* Ends early only when the file runs out; a *got below size together with KV_OK is then how the
     end of the data is told. */
  while (done < size && p->pos < p->file->size) {
    /* Sizes go 1, 3, 5 up to 31 and start over. A first request for 10 bytes is served as 1 + 3 +
       5 and then 1, the piece of 7 being cut to what is still wanted. */
    size_t n = 1 + 2 * (p->piece++ % 16);
    if (n > size - done) n = size - done;
    if (n > p->file->size - p->pos) n = p->file->size - p->pos;
    memcpy((unsigned char*)buffer + done, p->file->data + p->pos, n);
    p->pos += n;
    done += n;
  }
  *got = done;
  job_leave(p->job, held);
  return r;
}

/* Wraps the shared RowCollector, which gathers rows and checks their order, with the job's lock
   and failure settings. */
typedef struct Sink {
  RowCollector rows;
  Job* job;
  int fails;
  kv_status fail_with;
} Sink;

static kv_status take_rows(void* user, const kv_info* info, uint32_t first_row,
                           uint32_t row_count, void* rows, size_t bytes_per_row) {
  Sink* s = (Sink*)user;
  const int held = job_enter(s->job);
  /* Nothing in this function raises rows.calls; it relies on collect_rows for that, so this call's
     number is one more than the value read before it. */
  const kv_status r = job_outcome(s->job, s->fails, s->rows.calls + 1, s->fail_with);
  collect_rows(&s->rows, info, first_row, row_count, rows, bytes_per_row);
  job_leave(s->job, held);
  return r;
}

/* The callback of a job that fails, if any. */
enum { kNone, kRead, kWrite, kReadRows, kWriteRows };

/* kv_encode_stream of img from feed_rows into *w; the callback `fails`
 * gives `status` at the job's fail_at. */
static kv_status encode_streamed(const TestImage* img, const kv_image_desc* desc,
                                 const kv_options* o, Job* job, int fails, kv_status status,
                                 Feeder* f, Writer* w) {
  /* Zeroing restarts the row and call counters for each job. It also drops any bytes an earlier
     run left in the writer, so those must be freed first. */
  memset(f, 0, sizeof *f);
  memset(w, 0, sizeof *w);
  f->img = img;
  /* Both callbacks share one Job, so a row request that overlaps a write is noticed too, not only
     two calls of the same callback. */
  f->job = w->job = job;
  f->fails = fails == kReadRows;
  w->fails = fails == kWrite;
  f->fail_with = w->fail_with = status;
  /* The description is passed apart from the image so that a test can alter it; feed_rows keeps
     using the image's own row distance. */
  return kv_encode_stream(desc, feed_rows, f, o, take_bytes, w);
}

/* kv_decode_stream of file from read_pieces into out (stride apart, may be
 * null); no row callback at all when verify_only. */
static kv_status decode_streamed(const Bytes* file, const kv_options* o, Job* job, int fails,
                                 kv_status status, unsigned char* out, size_t stride, Sink* sink,
                                 kv_info* info, int verify_only) {
  /* Local, because nobody looks at the reader afterwards; the sink belongs to the caller, who
     checks the rows it collected. */
  PieceReader p;
  memset(&p, 0, sizeof p);
  memset(sink, 0, sizeof *sink);
  p.file = file;
  p.job = sink->job = job;
  p.fails = fails == kRead;
  sink->fails = fails == kWriteRows;
  p.fail_with = sink->fail_with = status;
  sink->rows.out = out;
  sink->rows.stride = stride;
  /* With a null row callback the file is decoded and checked but nothing is delivered, and the
     sink stays as cleared. */
  return kv_decode_stream(read_pieces, &p, o, verify_only ? NULL : take_rows, sink, info);
}

/* ---- the cases ---- */

static const struct {
  /* Sizes are chosen around 128 x 128 tiles: 2100 columns are 16 full tiles and 52 more, 300 rows
     are 128 + 128 + 44, and 129 x 257 leaves a single column and a single row over. */
  const char* what;
  uint32_t w, h, ch, depth, maxval;
  int content, level;
} kShapes[] = {
    {"17 tiles wide, 3 strips", 2100, 300, 3, 8, 0, kSmooth, 0},
    {"17 tiles wide, 3 strips, level 5", 2100, 300, 3, 8, 0, kSmooth, 5},
    {"129 x 257 RGBA 16-bit noise", 129, 257, 4, 16, 0, kNoise, 2},
    {"1 x 1", 1, 1, 2, 10, 0, kSmooth, 5},
    {"1000 x 600 gray+alpha 12-bit, maxval 3000", 1000, 600, 2, 12, 3000, kSmooth, 2},
    {"tall and narrow: rings wrap", 130, 3000, 1, 8, 0, kSmooth, 0},
};

/* kv_encode on one thread gives the reference; the stream encoder must match it at 1 and at 4
   threads, which also proves the thread count leaves no trace in the file. */
static void test_encode_stream_gives_memory_bytes(void) {
  size_t s;
  int threads;
  for (s = 0; s < COUNT(kShapes); ++s) {
    const TestImage img = make_image(kShapes[s].w, kShapes[s].h, kShapes[s].ch, kShapes[s].depth,
                                     kShapes[s].maxval, 0, kShapes[s].content, 70 + (uint32_t)s,
                                     0);
    const kv_options one = options_of(kShapes[s].level, 1);
    Bytes ref;
    require(encode_to(&img.desc, img.pixels, &one, &ref) == KV_OK, kShapes[s].what);
    for (threads = 1; threads <= 4; threads += 3) {
      const kv_options o = options_of(kShapes[s].level, threads);
      kv_image_desc padded = img.desc;
      Job job;
      Feeder f;
      Writer w;
      job_init(&job, 0);
      padded.bytes_per_row = row_bytes(&img.desc) + 1; /* ignored by streams */
      EXPECT_STATUS(encode_streamed(&img, &padded, &o, &job, kNone, KV_OK, &f, &w), KV_OK,
                    "%s, threads %d", kShapes[s].what, threads);
      EXPECT(w.bytes.size == ref.size && memcmp(w.bytes.data, ref.data, ref.size) == 0,
             "same bytes as kv_encode: %s, threads %d", kShapes[s].what, threads);
      /* Two halves of one promise: broken stays 0 if no request skipped or repeated rows, and
         next_row at the height means none are missing at the end. */
      EXPECT(!f.broken && f.next_row == img.desc.height, "every row once, in order: %s, threads %d",
             kShapes[s].what, threads);
      EXPECT(!job.overlapped, "no overlapping callbacks: %s, threads %d", kShapes[s].what,
             threads);
      bytes_free(&w.bytes);
      pthread_mutex_destroy(&job.busy);
    }
    bytes_free(&ref);
    free(img.pixels);
  }
}

/* Files come from kv_encode, so this covers the stream decoder alone. Each file is decoded with 1,
   3 and 8 threads, once delivering rows and once only verifying. */
static void test_decode_stream_gives_the_samples(void) {
  static const int thread_counts[] = {1, 3, 8};
  size_t s, t;
  for (s = 0; s < COUNT(kShapes); ++s) {
    const TestImage img = make_image(kShapes[s].w, kShapes[s].h, kShapes[s].ch, kShapes[s].depth,
                                     kShapes[s].maxval, 0, kShapes[s].content, 80 + (uint32_t)s,
                                     0);
    const kv_options level = options_of(kShapes[s].level, 1);
    unsigned char* out = (unsigned char*)xmalloc(img.size);
    kv_info header;
    Bytes file;
    require(encode_to(&img.desc, img.pixels, &level, &file) == KV_OK, kShapes[s].what);
    require(kv_read_info(file.data, file.size, &header) == KV_OK, kShapes[s].what);
    for (t = 0; t < COUNT(thread_counts); ++t) {
      /* Level 2 whatever level the file was coded at (0, 2 or 5), so decoding has to follow the
         file and not the options. */
      const kv_options o = options_of(2, thread_counts[t]);
      Job job;
      Sink sink;
      kv_info info;
      job_init(&job, 0);
      /* Cleared so that the samples from the previous thread count cannot pass for this one's. */
      memset(out, 0, img.size);
      memset(&info, 0, sizeof info);
      EXPECT_STATUS(decode_streamed(&file, &o, &job, kNone, KV_OK, out, img.desc.bytes_per_row,
                                    &sink, &info, 0),
                    KV_OK, "%s, threads %d", kShapes[s].what, thread_counts[t]);
      EXPECT(memcmp(out, img.pixels, img.size) == 0, "%s, threads %d", kShapes[s].what,
             thread_counts[t]);
      EXPECT(!sink.rows.broken && sink.rows.next_row == img.desc.height,
             "every row once, in order: %s, threads %d", kShapes[s].what, thread_counts[t]);
      /* The header reaches the caller by two ways, the info argument and the row callback, and
         both must agree with kv_read_info. */
      EXPECT(memcmp(&info, &header, sizeof info) == 0 &&
                 memcmp(&sink.rows.info, &header, sizeof info) == 0,
             "the header: %s, threads %d", kShapes[s].what, thread_counts[t]);
      EXPECT(!job.overlapped, "no overlapping callbacks: %s, threads %d", kShapes[s].what,
             thread_counts[t]);
      /* Cleared again to show that info is filled in without a row callback too. The job is reused
         here, so its mutex is destroyed only after this second run. */
      memset(&info, 0, sizeof info);
      EXPECT_STATUS(decode_streamed(&file, &o, &job, kNone, KV_OK, NULL, 0, &sink, &info, 1),
                    KV_OK, "verify only: %s, threads %d", kShapes[s].what, thread_counts[t]);
      EXPECT(memcmp(&info, &header, sizeof info) == 0, "verify only: %s", kShapes[s].what);
      pthread_mutex_destroy(&job.busy);
    }
    bytes_free(&file);
    free(out);
    free(img.pixels);
  }
}

/* The callback's own status comes back, and no callback runs after it, at
 * any thread count. */
static void test_failing_callbacks_stop_the_job(void) {
  static const struct {
    const char* what;
    int which, fail_at;
    /* Some cases use a status unrelated to input or output, so a library that replaced the
       callback's status with a general one would be caught. */
    kv_status status;
  } cases[] = {
      {"read, the header", kRead, 1, KV_ERROR_IO},
      {"read, a record", kRead, 4, KV_ERROR_IO},
      {"write, the first bytes", kWrite, 1, KV_ERROR_IO},
      {"write, later bytes", kWrite, 3, KV_ERROR_IO},
      {"read_rows, the first rows", kReadRows, 1, KV_ERROR_IO},
      {"read_rows, later rows, any status", kReadRows, 2, KV_ERROR_UNREADABLE_IMAGE},
      {"write_rows, the first strip", kWriteRows, 1, KV_ERROR_IO},
      {"write_rows, a later strip, any status", kWriteRows, 3, KV_ERROR_OUT_OF_MEMORY},
  };
  /* 17 x 5 tiles: six groups, five strips. */
  const TestImage img = make_image(2100, 600, 1, 8, 0, 0, kSmooth, 21, 0);
  Bytes file;
  size_t i;
  int threads;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "encoding");
  for (i = 0; i < COUNT(cases); ++i) {
    for (threads = 1; threads <= 4; threads += 3) {
      const kv_options o = options_of(2, threads);
      Job job;
      kv_status r;
      job_init(&job, cases[i].fail_at);
      /* Writing bytes and reading rows happen while encoding; the other two callbacks belong to
         decoding, which uses the file coded above. */
      if (cases[i].which == kWrite || cases[i].which == kReadRows) {
        Feeder f;
        Writer w;
        r = encode_streamed(&img, &img.desc, &o, &job, cases[i].which, cases[i].status, &f, &w);
        /* Even a failed job leaves the bytes written up to then, including those of the failing
           call. */
        bytes_free(&w.bytes);
      } else {
        Sink sink;
        /* No output buffer is given: only the calls matter here, not the samples. */
        r = decode_streamed(&file, &o, &job, cases[i].which, cases[i].status, NULL, 0, &sink, NULL,
                            0);
      }
      EXPECT_STATUS(r, cases[i].status, "%s, threads %d", cases[i].what, threads);
      /* Guards against a case that never gets to its failing call; with five strips, for instance,
         the third write_rows call is sure to come. */
      EXPECT(job.failed, "%s, threads %d: the failing call was made", cases[i].what, threads);
      EXPECT(job.calls_after_failure == 0, "%s, threads %d: %d calls after the failure",
             cases[i].what, threads, job.calls_after_failure);
      EXPECT(!job.overlapped, "%s, threads %d", cases[i].what, threads);
      pthread_mutex_destroy(&job.busy);
    }
  }
  bytes_free(&file);
  free(img.pixels);
}

/* ---- two jobs at once ---- */

typedef struct Worker {
  /* Each worker has its own image, options and reference, so the two threads share nothing but the
     library itself. */
  TestImage img;
  kv_options o;
  Bytes expected; /* coded alone, before the threads start */
  int rounds;
  int wrong;      /* rounds whose bytes or samples differed */
} Worker;

/* Each round makes three checks (memory encode, memory decode, stream encode) and each adds at
   most 1 to wrong. Failures are only counted here and reported after the join. */
static void* work(void* arg) {
  Worker* w = (Worker*)arg;
  unsigned char* out = (unsigned char*)xmalloc(w->img.size);
  int round;
  for (round = 0; round < w->rounds; ++round) {
    Bytes file;
    Job job;
    Feeder f;
    Writer sw;
    const kv_status r = encode_to(&w->img.desc, w->img.pixels, &w->o, &file);
    if (r != KV_OK || file.size != w->expected.size ||
        memcmp(file.data, w->expected.data, file.size) != 0)
      ++w->wrong;
    memset(out, 0, w->img.size);
    if (kv_decode(file.data, file.size, &w->o, out, 0) != KV_OK ||
        memcmp(out, w->img.pixels, w->img.size) != 0)
      ++w->wrong;
    bytes_free(&file);
    job_init(&job, 0);
    /* Evaluated left to right: the encode fills sw before its size is read, and the sizes must
       agree before memcmp runs over that length. */
    if (encode_streamed(&w->img, &w->img.desc, &w->o, &job, kNone, KV_OK, &f, &sw) != KV_OK ||
        sw.bytes.size != w->expected.size ||
        memcmp(sw.bytes.data, w->expected.data, sw.bytes.size) != 0)
      ++w->wrong;
    bytes_free(&sw.bytes);
    pthread_mutex_destroy(&job.busy);
  }
  free(out);
  return NULL;
}

/* The jobs differ in size, channels, depth, content and level, so state leaking from one to the
   other would change bytes or samples. */
static void test_two_jobs_at_once(void) {
  Worker w[2];
  pthread_t t[2];
  int i;
  w[0].img = make_image(2100, 300, 3, 8, 0, 0, kSmooth, 31, 0);
  w[0].o = options_of(2, 2);
  w[1].img = make_image(1000, 600, 1, 16, 0, 0, kNoise, 32, 0);
  w[1].o = options_of(5, 2);
  for (i = 0; i < 2; ++i) {
    w[i].rounds = 3;
    w[i].wrong = 0;
    require(encode_to(&w[i].img.desc, w[i].img.pixels, &w[i].o, &w[i].expected) == KV_OK,
            "encoding alone");
  }
  for (i = 0; i < 2; ++i) require(pthread_create(&t[i], NULL, work, &w[i]) == 0, "a thread");
  /* Both threads are joined before anything is read or freed, because they work on w in this stack
     frame and count in it without a lock. */
  for (i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  for (i = 0; i < 2; ++i) {
    /* Three checks in each of 3 rounds make 9 codings per job. */
    EXPECT(w[i].wrong == 0, "job %d: %d of %d codings differ from coding alone", i, w[i].wrong,
           3 * w[i].rounds);
    bytes_free(&w[i].expected);
    free(w[i].img.pixels);
  }
}

int main(void) {
  test_encode_stream_gives_memory_bytes();
  test_decode_stream_gives_the_samples();
  test_failing_callbacks_stop_the_job();
  test_two_jobs_at_once();
  return report("stream_test");
}
