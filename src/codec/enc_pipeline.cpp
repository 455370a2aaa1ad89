// Encode pipeline: workspaces, header, groups coded into record slots by up
// to 63 coders while the I/O role reads streamed strips ahead and writes the
// records in group order, then the checksum trailer.
#include "codec/enc_pipeline.h"

#include "format/container_format.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "format/tables.h"
#include "codec/workers.h"
#include "encoder/enc_group.h"
#include "imageio/image_io.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace kivor {

namespace {

constexpr int kMaxWorkers = kMaxThreads - 1;
constexpr uint32_t kMaxSlots = 2 * kMaxWorkers;

enum StripState : uint8_t { kNotRead = 0, kBeingRead = 1, kRead = 2, kReadFailed = 3 };

struct RecordSlot {
  AlignedBuffer buffer;  // max_record_length
  uint64_t length = 0;
  bool ready = false;
};

struct EncodeJob {
  CodingGeometry geo;
  RowSource rows;
  Image* image = nullptr;
  EncodeWorkspace* workspaces = nullptr;
  File* output = nullptr;
  uint64_t* checksums = nullptr;
  SyncObject* sync = nullptr;
  uint32_t slot_count = 0;  // R
  uint32_t groups = 0;      // G
  // Shared state, guarded by sync.
  uint32_t next_group = 0;
  uint32_t groups_written = 0;
  bool failed = false;
  uint32_t strip_cursor = 0;
  uint8_t* strip_state = nullptr;
  RecordSlot* slots = nullptr;
};

// Rows a RowRing needs for `slots` groups in flight at the largest strip height.
uint64_t ring_rows_needed(const CodingGeometry& geo, uint32_t slots) {
  return 256 * ((16ull * slots + geo.tile_columns - 1) / geo.tile_columns) + 256;
}

int read_strip_at(const CodingGeometry& geo, const Image& image, uint32_t s) {
  const uint32_t first = strip_first_row(geo, s);
  return read_rows_at(image, first, strip_row_count(geo, s), image.row_pointer(first));
}

int write_record(File& out, const uint8_t* record, uint64_t length) {
  uint8_t len_bytes[4];
  store_u32le(len_bytes, static_cast<uint32_t>(length));
  if (out.write(len_bytes, 4) != kOk) return kFail;
  return out.write(record, static_cast<size_t>(length));
}

// The strips a coder of group n needs read. The colour sampling of a tile
// in a last strip of 1, 2 or 4 rows also reads the last row of the strip
// above, so that strip must be present too, or the file would depend on timing.
uint32_t first_strip_needed(const CodingGeometry& geo, uint32_t n) {
  uint32_t first = group_first_strip(geo, n);
  const uint32_t hl = geo.height - (geo.strips - 1) * geo.strip_height;
  if (geo.strips >= 2 && group_last_strip(geo, n) == geo.strips - 1 &&
      (hl == 1 || hl == 2 || hl == 4) && first > geo.strips - 2)
    first = geo.strips - 2;
  return first;
}

void io_role(EncodeJob* job) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  const bool streamed = job->image->streamed();
  sync->lock();
  while (job->groups_written < job->groups) {
    if (job->failed) break;
    const uint32_t w = job->groups_written;
    RecordSlot& slot = job->slots[w % job->slot_count];
    if (slot.ready) {
      const uint64_t length = slot.length;
      sync->unlock();
      const int r = write_record(*job->output, slot.buffer.data(), length);
      sync->lock();
      slot.ready = false;
      job->groups_written = w + 1;
      if (r != kOk) job->failed = true;
      sync->wake_all();
      continue;
    }
    while (job->strip_cursor < geo.strips && job->strip_state[job->strip_cursor] != kNotRead)
      ++job->strip_cursor;
    const uint32_t s = job->strip_cursor;
    // A strip is read ahead only for a group allowed in flight, so its ring
    // rows belong to groups already written.
    if (!streamed || s >= geo.strips ||
        static_cast<uint64_t>(group_of_strip(geo, s)) >=
            static_cast<uint64_t>(w) + job->slot_count) {
      sync->wait();
      continue;
    }
    job->strip_state[s] = kBeingRead;
    sync->unlock();
    const int r = read_strip_at(geo, *job->image, s);
    sync->lock();
    // A failed read is left for the coder that needs the strip to report.
    job->strip_state[s] = r == kOk ? kRead : kReadFailed;
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
}

// With the lock held: makes strips [first, last] present. False when one
// cannot be read (the failed flag is then raised).
bool ensure_strips(EncodeJob* job, uint32_t first, uint32_t last) {
  SyncObject* sync = job->sync;
  for (uint32_t s = first; s <= last; ++s) {
    while (job->strip_state[s] == kBeingRead) sync->wait();
    if (job->strip_state[s] == kNotRead) {
      job->strip_state[s] = kBeingRead;
      sync->unlock();
      const int r = read_strip_at(job->geo, *job->image, s);
      sync->lock();
      job->strip_state[s] = r == kOk ? kRead : kReadFailed;
      sync->wake_all();
    }
    if (job->strip_state[s] == kReadFailed) {
      job->failed = true;
      sync->wake_all();
      return false;
    }
  }
  return true;
}

void coder_role(EncodeJob* job, EncodeWorkspace* ws) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  const bool streamed = job->image->streamed();
  sync->lock();
  while (!job->failed) {
    const uint32_t n = job->next_group;
    if (n >= job->groups) break;
    // Group n uses slot n mod R, free once group n - R is written.
    if (static_cast<uint64_t>(n) >= static_cast<uint64_t>(job->groups_written) + job->slot_count) {
      sync->wait();
      continue;
    }
    job->next_group = n + 1;
    if (streamed &&
        !ensure_strips(job, first_strip_needed(geo, n), group_last_strip(geo, n)))
      break;
    RecordSlot& slot = job->slots[n % job->slot_count];
    sync->unlock();

    ws->record = slot.buffer.data();
    encode_group(geo, job->rows, ws, n);
    ws->record = ws->record_storage.data();

    sync->lock();
    if (ws->record_length > max_record_length(geo)) job->failed = true;  // never by design
    slot.length = ws->record_length;
    job->checksums[n] = ws->checksum;
    slot.ready = true;
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
}

void encode_body(void* p, int index) {
  EncodeJob* job = static_cast<EncodeJob*>(p);
  if (index == 0)
    io_role(job);
  else
    coder_role(job, &job->workspaces[index - 1]);
}

void encode_abort(void* p) {
  EncodeJob* job = static_cast<EncodeJob*>(p);
  job->sync->lock();
  job->failed = true;
  job->sync->wake_all();
  job->sync->unlock();
}

int encode_single(const CodingGeometry& geo, const RowSource& rows, Image* image, File& out,
                  EncodeWorkspace* ws, uint64_t* checksums) {
  for (uint32_t g = 0; g < geo.groups; ++g) {
    if (read_rows_sequential(image, group_rows_needed(geo, g)) != kOk) return kFail;
    encode_group(geo, rows, ws, g);
    if (ws->record_length > max_record_length(geo)) return kFail;  // never by design
    checksums[g] = ws->checksum;
    if (write_record(out, ws->record, ws->record_length) != kOk) return kFail;
  }
  return kOk;
}

// Buffers of the multi-threaded phase, obtained before the output exists.
struct MultiBuffers {
  RecordSlot slots[kMaxSlots];
  AlignedBuffer strip_state;
  SyncObject* sync = nullptr;
  ~MultiBuffers() { destroy_sync_object(sync); }
};

int prepare_multi(const CodingGeometry& geo, uint32_t workers, MultiBuffers* m) {
  if (!m->strip_state.allocate(geo.strips, 64, true)) return kFail;
  if (create_sync_object(&m->sync) != kOk) return kFail;
  const uint64_t max_record = max_record_length(geo);
  for (uint32_t i = 0; i < 2 * workers; ++i)
    if (!m->slots[i].buffer.allocate(max_record, 64)) return kFail;
  return kOk;
}

int encode_multi(const CodingGeometry& geo, const RowSource& rows, Image* image, File& out,
                 EncodeWorkspace* workspaces, uint32_t workers, uint64_t* checksums,
                 MultiBuffers* m) {
  EncodeJob job;
  job.geo = geo;
  job.rows = rows;
  job.image = image;
  job.workspaces = workspaces;
  job.output = &out;
  job.checksums = checksums;
  job.slot_count = 2 * workers;
  job.groups = geo.groups;
  job.slots = m->slots;
  job.strip_state = m->strip_state.data();
  job.sync = m->sync;
  ThreadRunner runner;
  if (runner.run(static_cast<int>(workers) + 1, encode_body, &job, encode_abort) != kOk ||
      job.failed)
    return kFail;
  return kOk;
}

using Workspaces = WorkspaceSet<CodingGeometry, EncodeWorkspace, init_encode_workspace>;

}  // namespace

int encode_image(Image* image, const char* output_name, int requested_threads, int level) {
  build_lookup_tables();
  if (level < 0 || level > 5) return kFail;
  CodingGeometry geo;
  if (make_geometry(image->width, image->height, image->channels, image->bit_depth,
                    image->maxval, static_cast<uint32_t>(level),
                    strip_unit_for_level(static_cast<uint32_t>(level)), &geo) != kOk)
    return kFail;
  // A maxval the depth cannot hold would write a file every decoder refuses.
  if (image->maxval < 1 || image->maxval > geo.sample_mask) return kFail;
  const RowSource rows = image->rows();

  uint32_t workers = worker_count(geo.tiles, requested_threads);
  bool multi = requested_threads > 1;
  // A row ring too small for 2W strips in flight would be overwritten under
  // the coders and the file would silently hold other rows: fewer coders, or
  // sequential reading, or nothing. The file is the same whatever the count.
  if (image->streamed() && image->ring_rows < image->height) {
    // A strip is read into the ring in one piece and must not wrap.
    if (image->ring_rows % geo.strip_height != 0) return kFail;
    while (multi && workers > 1 && ring_rows_needed(geo, 2 * workers) > image->ring_rows)
      --workers;
    if (multi && ring_rows_needed(geo, 2) > image->ring_rows) multi = false;
    if (ring_rows_needed(geo, 1) > image->ring_rows) return kFail;
  }

  // Every buffer before the output exists: a refusal leaves no file.
  Workspaces workspaces;
  if (workspaces.init(geo, workers) != kOk) return kFail;
  AlignedBuffer checksums;
  if (!checksums.allocate(8ull * geo.groups, 64, true)) return kFail;
  MultiBuffers buffers;
  if (multi && prepare_multi(geo, workers, &buffers) != kOk) return kFail;

  File out;
  if (out.open_write(output_name) != kOk) return kFail;
  ContainerHeader h;
  h.width = geo.width;
  h.height = geo.height;
  h.channels = static_cast<uint8_t>(geo.channels);
  h.bit_depth = static_cast<uint8_t>(geo.bit_depth);
  h.maxval = static_cast<uint16_t>(geo.maxval);
  h.level = static_cast<uint8_t>(geo.level);
  h.strip_unit = static_cast<uint8_t>(geo.strip_unit);
  h.tiles_per_group = kTilesPerGroup;
  h.bytes_per_sample = static_cast<uint8_t>(geo.bytes_per_sample);
  uint8_t header_bytes[kContainerHeaderSize];
  write_container_header(h, header_bytes);
  if (out.write(header_bytes, kContainerHeaderSize) != kOk) return kFail;

  uint64_t* sums = checksums.as<uint64_t>();
  const int r = multi ? encode_multi(geo, rows, image, out, workspaces.ws, workers, sums, &buffers)
                      : encode_single(geo, rows, image, out, &workspaces.ws[0], sums);
  if (r != kOk) return kFail;

  // The trailer in one write, little-endian in place.
  uint8_t* trailer = checksums.data();
  for (uint32_t g = 0; g < geo.groups; ++g) store_u64le(trailer + 8ull * g, sums[g]);
  if (out.write(trailer, 8ull * geo.groups) != kOk) return kFail;
  return out.close();
}

}  // namespace kivor
