// Encode pipeline: workspaces, header, groups coded into record slots by up
// to 63 coders while the I/O role fills rows ahead and writes the records in
// group order, then the checksum trailer.
#include "codec/enc_pipeline.h"

#include "codec/workers.h"
#include "encoder/enc_group.h"
#include "format/container_format.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "platform/bytes.h"
#include "platform/memory.h"

namespace kivor {

namespace {

constexpr int kMaxWorkers = kMaxThreads - 1;
constexpr uint32_t kMaxSlots = 2 * kMaxWorkers;

enum StripState : uint8_t { kNotRead = 0, kBeingRead = 1, kRead = 2, kReadFailed = 3 };

struct RecordSlot {
  uint8_t* data = nullptr;  // max_record_length, in the job's slot block
  uint64_t length = 0;
  bool ready = false;
};

using Workspaces = WorkspaceSet<EncodeWorkspace, init_encode_workspace>;

struct EncodeJob {
  CodingGeometry geo;
  const EncodeSource* src = nullptr;
  ByteWrite write = nullptr;
  void* write_ctx = nullptr;
  // Each coder sets up its own workspace and releases it when it runs out
  // of groups, so neither is a serial step before or after the coding.
  Workspaces* workspaces = nullptr;
  uint32_t workers = 0;
  const uint8_t* header = nullptr;  // written once every coder has its workspace
  uint64_t* checksums = nullptr;
  SyncObject* sync = nullptr;
  uint32_t slot_count = 0;  // R
  uint32_t groups = 0;      // G
  // Shared state, guarded by sync.
  uint32_t coders_ready = 0;
  uint32_t next_group = 0;
  uint32_t groups_written = 0;
  bool failed = false;
  kv_status status = KV_OK;       // why it failed
  kv_status fill_status = KV_OK;  // of the first failed fill
  uint32_t strip_cursor = 0;
  uint32_t strips_done = 0;  // told to src->rows_done, by the I/O role only
  uint8_t* strip_state = nullptr;
  RecordSlot* slots = nullptr;
};

// With the lock held: the first failure decides the job's status.
void fail_job(EncodeJob* job, kv_status status) {
  if (!job->failed) job->status = status;
  job->failed = true;
}

// A strip is filled in one piece: the ring holds whole strips, so it never wraps inside one.
kv_status fill_strip(const CodingGeometry& geo, const EncodeSource& src, uint32_t s) {
  const uint32_t first = strip_first_row(geo, s);
  return src.fill(src.fill_ctx, first, strip_row_count(geo, s),
                  const_cast<uint8_t*>(src.rows.row(first)), src.rows.stride);
}

kv_status write_record(ByteWrite write, void* ctx, const uint8_t* record, uint64_t length) {
  uint8_t len_bytes[4];
  store_u32le(len_bytes, static_cast<uint32_t>(length));
  const kv_status r = write(ctx, len_bytes, 4);
  if (r != KV_OK) return r;
  return write(ctx, record, static_cast<size_t>(length));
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

// Once groups [0, written) are coded (with several threads: written, by the
// I/O role, without the lock): tells the source of the strips that no group
// still to be coded reads, from *strips_done on. The last two strips wait
// for the end, since the colour sampling of a short last strip also reads
// the last row of the strip above.
void tell_strips_done(const CodingGeometry& geo, const EncodeSource& src, uint32_t written,
                      uint32_t* strips_done) {
  if (src.rows_done == nullptr) return;
  uint32_t s = *strips_done;
  while (s + 2 < geo.strips &&
         (static_cast<uint64_t>(s) + 1) * geo.tile_columns <= 16ull * written) {
    const uint32_t first = strip_first_row(geo, s);
    src.rows_done(src.rows_done_ctx, src.rows.row(first), first, strip_row_count(geo, s),
                  src.rows.stride);
    ++s;
  }
  *strips_done = s;
}

void io_role(EncodeJob* job) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  const bool streamed = job->src->fill != nullptr;
  sync->lock();
  // No byte before every buffer is in hand: a workspace refused leaves no output.
  while (job->coders_ready < job->workers && !job->failed) sync->wait();
  if (!job->failed) {
    sync->unlock();
    const kv_status r = job->write(job->write_ctx, job->header, kContainerHeaderSize);
    sync->lock();
    if (r != KV_OK) fail_job(job, r);
    sync->wake_all();
  }
  while (job->groups_written < job->groups) {
    if (job->failed) break;
    const uint32_t w = job->groups_written;
    RecordSlot& slot = job->slots[w % job->slot_count];
    if (slot.ready) {
      const uint64_t length = slot.length;
      sync->unlock();
      const kv_status r = write_record(job->write, job->write_ctx, slot.data, length);
      tell_strips_done(geo, *job->src, w + 1, &job->strips_done);
      sync->lock();
      slot.ready = false;
      job->groups_written = w + 1;
      if (r != KV_OK) fail_job(job, r);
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
    const kv_status r = fill_strip(geo, *job->src, s);
    sync->lock();
    // Every strip is needed: a failed read ends the job, with no further calls.
    job->strip_state[s] = r == KV_OK ? kRead : kReadFailed;
    if (r != KV_OK) {
      if (job->fill_status == KV_OK) job->fill_status = r;
      fail_job(job, r);
    }
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
}

// With the lock held: makes strips [first, last] present. False when one
// cannot be read (the failed flag is then raised). A fill that must keep to
// ascending order is left to the I/O role, which reads strips in order.
bool ensure_strips(EncodeJob* job, uint32_t first, uint32_t last) {
  SyncObject* sync = job->sync;
  for (uint32_t s = first; s <= last; ++s) {
    while (job->strip_state[s] == kBeingRead ||
           (!job->src->fill_concurrent && job->strip_state[s] == kNotRead && !job->failed))
      sync->wait();
    if (job->strip_state[s] == kNotRead && job->src->fill_concurrent) {
      job->strip_state[s] = kBeingRead;
      sync->unlock();
      const kv_status r = fill_strip(job->geo, *job->src, s);
      sync->lock();
      job->strip_state[s] = r == KV_OK ? kRead : kReadFailed;
      if (r != KV_OK && job->fill_status == KV_OK) job->fill_status = r;
      sync->wake_all();
    }
    if (job->strip_state[s] != kRead) {
      fail_job(job, job->fill_status);
      sync->wake_all();
      return false;
    }
  }
  return true;
}

void coder_role(EncodeJob* job, uint32_t i) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  const bool streamed = job->src->fill != nullptr;
  EncodeWorkspace* ws = &job->workspaces->ws[i];
  const int ready = Workspaces::init_one(job->workspaces, i);
  sync->lock();
  ++job->coders_ready;
  if (ready != kOk) fail_job(job, KV_ERROR_OUT_OF_MEMORY);
  sync->wake_all();
  // Address-space changes stall every page fault of the process: all set-ups
  // first, then the work that faults pages in.
  while (job->coders_ready < job->workers && !job->failed) sync->wait();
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

    ws->record = slot.data;
    encode_group(geo, job->src->rows, ws, n);
    ws->record = ws->record_storage.data();

    sync->lock();
    if (ws->record_length > max_record_length(geo))  // never by design
      fail_job(job, KV_ERROR_INVALID_ARGUMENT);
    slot.length = ws->record_length;
    job->checksums[n] = ws->checksum;
    slot.ready = true;
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
  // While later groups are still being coded elsewhere.
  (void)Workspaces::release_one(job->workspaces, i);
}

void encode_body(void* p, int index) {
  EncodeJob* job = static_cast<EncodeJob*>(p);
  if (index == 0)
    io_role(job);
  else
    coder_role(job, static_cast<uint32_t>(index - 1));
}

void encode_abort(void* p) {
  EncodeJob* job = static_cast<EncodeJob*>(p);
  job->sync->lock();
  fail_job(job, KV_ERROR_OUT_OF_MEMORY);  // a thread could not be started
  job->sync->wake_all();
  job->sync->unlock();
}

// One thread: fill the rows each group needs, code it, write it.
kv_status encode_single(const CodingGeometry& geo, const EncodeSource& src, ByteWrite write,
                        void* write_ctx, EncodeWorkspace* ws, uint64_t* checksums) {
  uint32_t filled = 0;
  uint32_t strips_done = 0;
  for (uint32_t g = 0; g < geo.groups; ++g) {
    const uint32_t needed = group_rows_needed(geo, g);
    // Rows are filled in pieces that stop at the ring's end.
    while (src.fill != nullptr && filled < needed) {
      uint32_t count = needed - filled;
      if (src.rows.ring_rows != 0) {
        const uint32_t to_end = src.rows.ring_rows - filled % src.rows.ring_rows;
        if (count > to_end) count = to_end;
      }
      const kv_status r = src.fill(src.fill_ctx, filled, count,
                                   const_cast<uint8_t*>(src.rows.row(filled)), src.rows.stride);
      if (r != KV_OK) return r;
      filled += count;
    }
    encode_group(geo, src.rows, ws, g);
    if (ws->record_length > max_record_length(geo)) return KV_ERROR_INVALID_ARGUMENT;  // never
    checksums[g] = ws->checksum;
    const kv_status r = write_record(write, write_ctx, ws->record, ws->record_length);
    if (r != KV_OK) return r;
    tell_strips_done(geo, src, g + 1, &strips_done);
  }
  return KV_OK;
}

// Buffers of the multi-threaded phase, obtained before the output exists.
struct MultiBuffers {
  RecordSlot slots[kMaxSlots];
  AlignedBuffer slot_block;
  AlignedBuffer strip_state;
  SyncObject* sync = nullptr;
  ~MultiBuffers() { destroy_sync_object(sync); }
};

int prepare_multi(const CodingGeometry& geo, uint32_t workers, MultiBuffers* m) {
  if (!m->strip_state.allocate(geo.strips, 64, true)) return kFail;
  if (create_sync_object(&m->sync) != kOk) return kFail;
  uint8_t* data[kMaxSlots];
  if (allocate_slot_block(max_record_length(geo), 2 * workers, &m->slot_block, data) != kOk)
    return kFail;
  for (uint32_t i = 0; i < 2 * workers; ++i) m->slots[i].data = data[i];
  return kOk;
}

// Writes the header, then the records.
kv_status encode_multi(const CodingGeometry& geo, const EncodeSource& src, ByteWrite write,
                       void* write_ctx, const uint8_t* header, uint32_t workers,
                       uint64_t* checksums, MultiBuffers* m) {
  Workspaces workspaces;
  workspaces.geo = &geo;  // set up and released by the coders themselves
  EncodeJob job;
  job.geo = geo;
  job.src = &src;
  job.write = write;
  job.write_ctx = write_ctx;
  job.workspaces = &workspaces;
  job.workers = workers;
  job.header = header;
  job.checksums = checksums;
  job.slot_count = 2 * workers;
  job.groups = geo.groups;
  job.slots = m->slots;
  job.strip_state = m->strip_state.data();
  job.sync = m->sync;
  ThreadRunner runner;
  if (runner.run(static_cast<int>(workers) + 1, encode_body, &job, encode_abort) != kOk &&
      !job.failed)
    return KV_ERROR_OUT_OF_MEMORY;
  return job.failed ? job.status : KV_OK;
}

}  // namespace

void release_kept_encode_workspace() { Workspaces::drop_kept(); }

kv_status check_meta_items(const MetaItem* items, uint32_t count) {
  if (count > 0 && items == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i)
    if (!meta_type_known(items[i].type) || (items[i].size > 0 && items[i].data == nullptr))
      return KV_ERROR_INVALID_ARGUMENT;
  uint64_t size = 0;
  return meta_section_size(items, count, &size) == kOk ? KV_OK : KV_ERROR_LIMIT_EXCEEDED;
}

kv_status encode_pipeline(const EncodeSource& src, int level, int threads, ByteWrite write,
                          void* write_ctx) {
  build_lookup_tables();
  if (level < 0 || level > static_cast<int>(kMaxEncoderLevel) || threads < 1 ||
      threads > kMaxThreads)
    return KV_ERROR_INVALID_ARGUMENT;
  CodingGeometry geo;
  const uint32_t coded = coded_level_for(static_cast<uint32_t>(level));
  if (make_geometry(src.width, src.height, src.channels, src.bit_depth, src.maxval, coded,
                    strip_unit_for_level(coded), &geo) != kOk)
    return KV_ERROR_INVALID_ARGUMENT;
  geo.encoder_level = static_cast<uint32_t>(level);
  // A maxval the depth cannot hold would write a file every decoder refuses.
  if (src.maxval < 1 || src.maxval > geo.sample_mask) return KV_ERROR_INVALID_ARGUMENT;
  if (src.rows.base == nullptr || src.rows.stride < geo.row_bytes) return KV_ERROR_INVALID_ARGUMENT;
  const kv_status meta_ok = check_meta_items(src.meta, src.meta_count);
  if (meta_ok != KV_OK) return meta_ok;

  uint32_t workers = worker_count(geo.tiles, threads);
  // One group leaves nothing to overlap: no thread is started for it.
  bool multi = threads > 1 && geo.groups > 1;
  // A row ring too small for 2W strips in flight would be overwritten under
  // the coders and the file would silently hold other rows: fewer coders, or
  // sequential filling, or nothing. The file is the same whatever the count.
  const uint32_t ring_rows = src.rows.ring_rows;
  if (src.fill != nullptr && ring_rows != 0 && ring_rows < geo.height) {
    // A strip is filled in one piece and must not wrap.
    if (ring_rows % geo.strip_height != 0) return KV_ERROR_INVALID_ARGUMENT;
    while (multi && workers > 1 && ring_rows_for_groups(geo.tile_columns, 2 * workers) > ring_rows)
      --workers;
    if (multi && ring_rows_for_groups(geo.tile_columns, 2) > ring_rows) multi = false;
    if (ring_rows_for_groups(geo.tile_columns, 1) > ring_rows) return KV_ERROR_INVALID_ARGUMENT;
  }

  // Every buffer before the first byte is written: a refusal leaves no output.
  Workspaces single;
  if (!multi && single.init(geo, 1) != kOk) return KV_ERROR_OUT_OF_MEMORY;
  AlignedBuffer checksums;
  if (!checksums.allocate(8ull * geo.groups, 64, true)) return KV_ERROR_OUT_OF_MEMORY;
  MultiBuffers buffers;
  if (multi && prepare_multi(geo, workers, &buffers) != kOk) return KV_ERROR_OUT_OF_MEMORY;

  ContainerHeader h = container_header_of(geo);
  h.version = src.meta_count > 0 ? kFormatVersionMeta : kFormatVersion;
  uint8_t header_bytes[kContainerHeaderSize];
  write_container_header(h, header_bytes);
  uint64_t* sums = checksums.as<uint64_t>();
  kv_status r = KV_OK;
  if (multi) {
    r = encode_multi(geo, src, write, write_ctx, header_bytes, workers, sums, &buffers);
  } else {
    r = write(write_ctx, header_bytes, kContainerHeaderSize);
    if (r == KV_OK) r = encode_single(geo, src, write, write_ctx, &single.ws[0], sums);
  }
  if (r != KV_OK) return r;

  // The trailer in one write, little-endian in place.
  uint8_t* trailer = checksums.data();
  for (uint32_t g = 0; g < geo.groups; ++g) store_u64le(trailer + 8ull * g, sums[g]);
  r = write(write_ctx, trailer, 8ull * geo.groups);
  if (r != KV_OK || src.meta_count == 0) return r;
  (void)write_meta_section(src.meta, src.meta_count, [&](const void* bytes, size_t n) {
    r = write(write_ctx, bytes, n);
    return r == KV_OK ? kOk : kFail;
  });
  return r;
}

}  // namespace kivor
