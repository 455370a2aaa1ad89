// Decode pipeline: header validation, limits, the ring of output strips (or
// the caller's rows), record slots read ahead by the I/O role, decoders that
// decode and hash groups in place, strips handed on in order, and the trailer.
#include "codec/dec_pipeline.h"

#include <cstring>
#include <numeric>

#include "bitstream/dec_group.h"
#include "codec/workers.h"
#include "format/geometry.h"
#include "format/group_checksum.h"
#include "format/tables.h"
#include "platform/bytes.h"
#include "platform/memory.h"

namespace kivor {

namespace {

constexpr int kMaxWorkers = kMaxThreads - 1;
constexpr uint32_t kMaxSlots = 2 * kMaxWorkers;
// Bytes of the container that every group needs at least: a 4-byte length,
// a non-empty record and an 8-byte checksum.
constexpr uint64_t kMinBytesPerGroup = 13;

struct RecordSlot {
  uint8_t* data = nullptr;  // max_record_length + kRecordPadding, in the job's slot block
  uint64_t length = 0;
  bool decoded = false;
};

using Workspaces = WorkspaceSet<DecodeWorkspace, init_decode_workspace>;

struct DecodeJob {
  CodingGeometry geo;
  RowSink ring;
  const DecodeSource* src = nullptr;
  const DecodeTarget* target = nullptr;
  const kv_info* info = nullptr;  // for target->begin
  // Each decoder sets up its own workspace and releases it when it runs out
  // of groups, so neither is a serial step before or after the decoding.
  Workspaces* workspaces = nullptr;
  uint32_t workers = 0;
  uint64_t* checksums = nullptr;
  SyncObject* sync = nullptr;
  uint64_t max_record = 0;
  uint32_t slot_count = 0;  // R
  uint32_t groups = 0;      // G
  uint32_t ring_strips = 0;
  bool exchange_wide = false;
  // Shared state, guarded by sync.
  uint32_t decoders_ready = 0;
  bool begun = false;  // target->begin called, once every workspace is in hand
  uint32_t records_read = 0;
  uint32_t next_group = 0;
  uint32_t groups_done = 0;
  uint32_t strips_written = 0;
  bool failed = false;
  kv_status status = KV_OK;  // why it failed
  RecordSlot* slots = nullptr;
};

// With the lock held: the first failure decides the job's status.
void fail_job(DecodeJob* job, kv_status status) {
  if (!job->failed) job->status = status;
  job->failed = true;
}

// Exactly n bytes, or the reader's failure, or KV_ERROR_CORRUPT for a file
// that ends early. A reader may hand over fewer bytes than asked; none
// means the end.
kv_status read_exact(const DecodeSource& src, void* dst, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    size_t got = 0;
    const kv_status r = src.read(src.ctx, p, n, &got);
    if (r != KV_OK) return r;
    if (got == 0 || got > n) return KV_ERROR_CORRUPT;
    p += got;
    n -= got;
  }
  return KV_OK;
}

// Reads one length-prefixed record into buf and zeroes the padding after it.
// The length is checked before any of the record's bytes are read.
kv_status read_record(const DecodeSource& src, uint64_t max_record, uint8_t* buf,
                      uint64_t* length) {
  uint8_t len_bytes[4];
  kv_status r = read_exact(src, len_bytes, 4);
  if (r != KV_OK) return r;
  const uint64_t len = load_u32le(len_bytes);
  if (len > max_record) return KV_ERROR_CORRUPT;
  r = read_exact(src, buf, static_cast<size_t>(len));
  if (r != KV_OK) return r;
  std::memset(buf + len, 0, kRecordPadding);
  *length = len;
  return KV_OK;
}

kv_status deliver_strip(const CodingGeometry& geo, const RowSink& ring, const DecodeTarget& t,
                        uint32_t s) {
  if (t.deliver == nullptr) return KV_OK;
  const uint32_t first = strip_first_row(geo, s);
  return t.deliver(t.ctx, first, strip_row_count(geo, s), ring.row(first), ring.stride);
}

void io_role(DecodeJob* job) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  sync->lock();
  while (job->strips_written < geo.strips && !job->failed) {
    if (!job->begun && job->decoders_ready == job->workers) {
      job->begun = true;
      const DecodeTarget& t = *job->target;
      sync->unlock();
      const kv_status r = t.begin != nullptr ? t.begin(t.ctx, *job->info) : KV_OK;
      sync->lock();
      if (r != KV_OK) fail_job(job, r);
      sync->wake_all();
      continue;
    }
    const uint32_t d = job->groups_done;
    const uint32_t sw = job->strips_written;
    // Records are read ahead meanwhile, but no row leaves before begin.
    if (job->begun && strip_complete(geo, sw, d)) {
      sync->unlock();
      const kv_status r = deliver_strip(geo, job->ring, *job->target, sw);
      sync->lock();
      if (r != KV_OK)
        fail_job(job, r);
      else
        job->strips_written = sw + 1;
      sync->wake_all();
      continue;
    }
    const uint32_t r = job->records_read;
    // A record is read only into a free slot, and only when decoding it
    // cannot overwrite a ring strip that is still waiting to be written.
    if (r >= job->groups || static_cast<uint64_t>(r) >= static_cast<uint64_t>(d) + job->slot_count ||
        static_cast<uint64_t>(group_last_strip(geo, r)) >=
            static_cast<uint64_t>(sw) + job->ring_strips) {
      sync->wait();
      continue;
    }
    RecordSlot& slot = job->slots[r % job->slot_count];
    sync->unlock();
    uint64_t length = 0;
    const kv_status ok = read_record(*job->src, job->max_record, slot.data, &length);
    sync->lock();
    if (ok != KV_OK) {
      fail_job(job, ok);
    } else {
      slot.length = length;
      job->records_read = r + 1;
    }
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
}

void decoder_role(DecodeJob* job, uint32_t i) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  DecodeWorkspace* ws = &job->workspaces->ws[i];
  const int ready = Workspaces::init_one(job->workspaces, i);
  sync->lock();
  ++job->decoders_ready;
  if (ready != kOk) fail_job(job, KV_ERROR_OUT_OF_MEMORY);
  sync->wake_all();
  // Address-space changes stall every page fault of the process: all set-ups
  // first, then the work that faults pages in.
  while (job->decoders_ready < job->workers && !job->failed) sync->wait();
  while (!job->failed) {
    const uint32_t n = job->next_group;
    if (n >= job->groups) break;
    if (n >= job->records_read) {
      sync->wait();
      continue;
    }
    job->next_group = n + 1;
    RecordSlot& slot = job->slots[n % job->slot_count];
    const uint64_t length = slot.length;
    sync->unlock();

    ws->record = slot.data;
    const int r = decode_group(geo, job->ring, ws, n, length);
    // Hashed before the group counts as done: only then may the writer
    // byte-swap its rows in place.
    if (r == kOk) {
      ws->checksum = group_checksum(geo, n, job->ring.source());
      if (job->exchange_wide) exchange_group_sample_bytes(geo, n, job->ring);
    }
    ws->record = ws->record_storage.data();

    sync->lock();
    if (r != kOk)
      fail_job(job, KV_ERROR_CORRUPT);
    else
      job->checksums[n] = ws->checksum;
    slot.decoded = true;
    while (job->groups_done < job->records_read &&
           job->slots[job->groups_done % job->slot_count].decoded) {
      job->slots[job->groups_done % job->slot_count].decoded = false;
      ++job->groups_done;
    }
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
  // While later groups are still being decoded elsewhere.
  (void)Workspaces::release_one(job->workspaces, i);
}

void decode_body(void* p, int index) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  if (index == 0)
    io_role(job);
  else
    decoder_role(job, static_cast<uint32_t>(index - 1));
}

void decode_abort(void* p) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  job->sync->lock();
  fail_job(job, KV_ERROR_OUT_OF_MEMORY);  // a thread could not be started
  job->sync->wake_all();
  job->sync->unlock();
}

kv_status decode_single(const CodingGeometry& geo, const RowSink& ring, const DecodeSource& src,
                        const DecodeTarget& target, bool exchange_wide, DecodeWorkspace* ws,
                        uint64_t* checksums) {
  const uint64_t max_record = max_record_length(geo);
  uint32_t l = 0;
  for (uint32_t k = 0; k < geo.groups; ++k) {
    uint64_t length = 0;
    kv_status r = read_record(src, max_record, ws->record, &length);
    if (r != KV_OK) return r;
    if (decode_group(geo, ring, ws, k, length) != kOk) return KV_ERROR_CORRUPT;
    checksums[k] = group_checksum(geo, k, ring.source());
    if (exchange_wide) exchange_group_sample_bytes(geo, k, ring);
    while (l < geo.strips && strip_complete(geo, l, k + 1)) {
      r = deliver_strip(geo, ring, target, l);
      if (r != KV_OK) return r;
      ++l;
    }
  }
  return KV_OK;
}

// Slot buffers of the multi-threaded phase, obtained before anything is decoded.
struct MultiBuffers {
  RecordSlot slots[kMaxSlots];
  AlignedBuffer slot_block;
  SyncObject* sync = nullptr;
  ~MultiBuffers() { destroy_sync_object(sync); }
};

int prepare_multi(uint64_t max_record, uint32_t slot_count, MultiBuffers* m) {
  if (create_sync_object(&m->sync) != kOk) return kFail;
  uint8_t* data[kMaxSlots];
  if (allocate_slot_block(max_record + kRecordPadding, slot_count, &m->slot_block, data) != kOk)
    return kFail;
  for (uint32_t i = 0; i < slot_count; ++i) m->slots[i].data = data[i];
  return kOk;
}

// Calls target.begin once the decoders have their workspaces, then decodes.
kv_status decode_multi(const CodingGeometry& geo, const RowSink& ring, uint32_t ring_strips,
                       const DecodeSource& src, const DecodeTarget& target,
                       const kv_info& info, bool exchange_wide, uint32_t workers,
                       uint64_t* checksums, MultiBuffers* m) {
  Workspaces workspaces;
  workspaces.geo = &geo;  // set up and released by the decoders themselves
  DecodeJob job;
  job.geo = geo;
  job.ring = ring;
  job.src = &src;
  job.target = &target;
  job.info = &info;
  job.workspaces = &workspaces;
  job.workers = workers;
  job.checksums = checksums;
  job.max_record = max_record_length(geo);
  job.slot_count = 2 * workers;
  job.groups = geo.groups;
  job.ring_strips = ring_strips;
  job.exchange_wide = exchange_wide;
  job.slots = m->slots;
  job.sync = m->sync;
  ThreadRunner runner;
  if (runner.run(static_cast<int>(workers) + 1, decode_body, &job, decode_abort) != kOk &&
      !job.failed)
    return KV_ERROR_OUT_OF_MEMORY;
  return job.failed ? job.status : KV_OK;
}

void count_meta_item(void* ctx, const MetaItemSeen& item) {
  add_to_summary(static_cast<MetaSummary*>(ctx), meta_kind(item.type, item.prefix, item.prefix_len),
                 item.size);
}

// The rest of a version-4 file: one whole metadata section and nothing after.
// KV_OK, KV_ERROR_CHECKSUM_MISMATCH, or the failure.
kv_status check_meta_section(const DecodeSource& src, MetaSummary* summary) {
  MetaSummary seen;
  MetaSectionReader reader;
  meta_reader_begin(&reader, count_meta_item, &seen);
  uint8_t buf[4096];
  for (;;) {
    size_t got = 0;
    const kv_status r = src.read(src.ctx, buf, sizeof buf, &got);
    if (r != KV_OK) return r;
    if (got == 0) break;
    if (got > sizeof buf) return KV_ERROR_CORRUPT;
    if (meta_reader_feed(&reader, buf, got) != kOk) return KV_ERROR_CORRUPT_METADATA;
  }
  if (meta_reader_finish(reader) != kOk) return KV_ERROR_CORRUPT_METADATA;
  if (summary != nullptr) *summary = seen;
  return reader.checksum_ok ? KV_OK : KV_ERROR_CHECKSUM_MISMATCH;
}

// Compares the trailer with the computed checksums and checks that the file
// ends right after it, or after its metadata section: KV_OK,
// KV_ERROR_CHECKSUM_MISMATCH or the failure.
kv_status check_trailer(const DecodeSource& src, const uint64_t* checksums, uint32_t groups,
                        uint8_t version, MetaSummary* summary) {
  bool mismatch = false;
  uint8_t buf[4096];
  for (uint32_t k = 0; k < groups;) {
    const uint32_t n = groups - k < sizeof buf / 8 ? groups - k : sizeof buf / 8;
    const kv_status r = read_exact(src, buf, n * 8);
    if (r != KV_OK) return r;
    for (uint32_t i = 0; i < n; ++i)
      if (load_u64le(buf + 8 * i) != checksums[k + i]) mismatch = true;
    k += n;
  }
  if (version == kFormatVersionMeta) {
    const kv_status r = check_meta_section(src, summary);
    return r == KV_OK && mismatch ? KV_ERROR_CHECKSUM_MISMATCH : r;
  }
  size_t got = 0;
  const kv_status r = src.read(src.ctx, buf, 1, &got);
  if (r != KV_OK) return r;
  if (got != 0) return KV_ERROR_CORRUPT;  // bytes after the trailer
  return mismatch ? KV_ERROR_CHECKSUM_MISMATCH : KV_OK;
}

// The most strips one group's tiles touch. Where a group starts inside its
// first strip repeats every tile_columns / gcd(16, tile_columns) groups, so
// no more groups than that need looking at.
uint32_t most_strips_of_a_group(const CodingGeometry& geo) {
  const uint32_t period = geo.tile_columns / std::gcd(16u, geo.tile_columns);
  const uint32_t n = geo.groups < period ? geo.groups : period;
  uint32_t most = 1;
  for (uint32_t g = 0; g < n; ++g) {
    const uint32_t span = group_last_strip(geo, g) - group_first_strip(geo, g) + 1;
    if (span > most) most = span;
  }
  return most;
}

// a + b, saturating: only compared with a limit.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return checked_mul(a, b, &r) == kOk ? r : UINT64_MAX;
}

}  // namespace

kv_info info_of_header(const ContainerHeader& h) {
  kv_info info;
  std::memset(&info, 0, sizeof info);
  info.width = h.width;
  info.height = h.height;
  info.channels = h.channels;
  info.bit_depth = h.bit_depth;
  info.maxval = h.maxval;
  info.level = h.level;
  info.bytes_per_sample = h.bytes_per_sample;
  info.strip_height = 32u * h.strip_unit;
  info.format_version = h.version;
  return info;
}

void release_kept_decode_workspace() { Workspaces::drop_kept(); }

kv_status read_container_header(const uint8_t* bytes, size_t size, ContainerHeader* h) {
  ContainerHeader raw;
  switch (peek_container_header(bytes, size, &raw)) {
    case HeaderPeek::kNotKivor: return KV_ERROR_NOT_KIVOR;
    case HeaderPeek::kBadVersion: return KV_ERROR_UNSUPPORTED_VERSION;
    case HeaderPeek::kOk: break;
  }
  ByteCursor cursor{bytes, bytes + kContainerHeaderSize};
  if (parse_container_header(cursor, h) == kOk) return KV_OK;
  *h = raw;
  return KV_ERROR_CORRUPT;
}

kv_status decode_pipeline(const DecodeSource& src, int threads, uint64_t max_pixels,
                          uint64_t max_memory, const DecodeTarget& target, kv_info* info) {
  if (threads < 1 || threads > kMaxThreads) return KV_ERROR_INVALID_ARGUMENT;
  uint8_t header_bytes[kContainerHeaderSize];
  size_t got = 0;
  kv_status r = KV_OK;
  while (got < kContainerHeaderSize) {
    size_t n = 0;
    r = src.read(src.ctx, header_bytes + got, kContainerHeaderSize - got, &n);
    if (r != KV_OK) return r;
    if (n == 0 || n > kContainerHeaderSize - got) break;
    got += n;
  }
  ContainerHeader header;
  r = read_container_header(header_bytes, got, &header);
  if (r != KV_OK) return r;
  const kv_info header_info = info_of_header(header);
  if (info != nullptr) *info = header_info;
  // A valid header of more tiles than 32-bit indexes count: beyond this decoder.
  CodingGeometry geo;
  if (make_geometry(header.width, header.height, header.channels, header.bit_depth, header.maxval,
                    header.level, header.strip_unit, &geo) != kOk)
    return KV_ERROR_LIMIT_EXCEEDED;

  // A file too short to hold every group is refused before anything is
  // allocated for its claimed size.
  if (src.size != UINT64_MAX && src.size < kContainerHeaderSize + kMinBytesPerGroup * geo.groups)
    return KV_ERROR_CORRUPT;
  if (static_cast<uint64_t>(geo.width) * geo.height > max_pixels) return KV_ERROR_LIMIT_EXCEEDED;

  const uint32_t workers = worker_count(geo.tiles, threads);
  // One group leaves nothing to overlap: no thread is started for it.
  const bool multi = threads > 1 && geo.groups > 1;
  const uint32_t slot_count = multi ? 2 * workers : 1;

  // Ring of whole strips: every strip that the groups in the slots can touch,
  // plus two. One thread delivers every strip its group completes before it
  // reads the next record, so the strips of one group are all it needs.
  // When that covers the image, exactly the image's rows; and none at all
  // when the rows go straight to the caller.
  const uint64_t row_bytes = geo.row_bytes;
  const uint64_t strip_bytes = row_bytes * geo.strip_height;
  uint64_t ring_strips = multi ? (16ull * slot_count + geo.tile_columns - 1) / geo.tile_columns + 2
                               : most_strips_of_a_group(geo);
  uint64_t ring_size = 0;
  if (target.direct == nullptr) {
    if (ring_strips >= geo.strips) {
      ring_strips = geo.strips;
      uint64_t last = 0;
      if (checked_mul(strip_bytes, geo.strips - 1, &ring_size) != kOk ||
          checked_mul(row_bytes, strip_row_count(geo, geo.strips - 1), &last) != kOk ||
          checked_add(ring_size, last, &ring_size) != kOk)
        return KV_ERROR_LIMIT_EXCEEDED;
    } else if (checked_mul(strip_bytes, ring_strips, &ring_size) != kOk) {
      return KV_ERROR_LIMIT_EXCEEDED;
    }
    if (checked_add(ring_size, 64, &ring_size) != kOk) return KV_ERROR_LIMIT_EXCEEDED;
  } else {
    ring_strips = geo.strips;
  }

  // Everything this decode would allocate, compared with the limit first,
  // the ring included even if the target then takes the rows itself.
  const uint64_t max_record = max_record_length(geo);
  uint64_t memory = add_sat(ring_size, 8ull * geo.groups);
  memory = add_sat(memory, mul_sat(workers, decode_workspace_bytes(geo)));
  if (multi) memory = add_sat(memory, mul_sat(slot_count, max_record + kRecordPadding));
  if (memory > max_memory) return KV_ERROR_LIMIT_EXCEEDED;

  uint8_t* direct = target.direct;
  uint64_t direct_stride = target.direct_stride;
  bool exchange_wide = false;
  if (direct == nullptr && target.place != nullptr) {
    r = target.place(target.ctx, header_info, &direct, &direct_stride);
    if (r != KV_OK) return r;
    if (direct != nullptr && direct_stride < geo.row_bytes) return KV_ERROR_INVALID_ARGUMENT;
    exchange_wide = direct != nullptr && target.exchange_wide;
    if (direct != nullptr) ring_strips = geo.strips;
  }

  AlignedBuffer ring;
  RowSink sink;
  if (direct != nullptr) {
    sink.base = direct;
    sink.stride = direct_stride;
  } else {
    // Every byte of the ring is written by the decoders.
    if (!ring.allocate_dense(ring_size)) return KV_ERROR_OUT_OF_MEMORY;
    sink.base = ring.data();
    sink.stride = row_bytes;
    // A ring that covers the image never wraps.
    if (ring_strips < geo.strips)
      sink.ring_rows = static_cast<uint32_t>(ring_strips) * geo.strip_height;
  }

  AlignedBuffer checksums;
  if (!checksums.allocate(8ull * geo.groups, 64, true)) return KV_ERROR_OUT_OF_MEMORY;
  Workspaces single;
  if (!multi && single.init(geo, 1) != kOk) return KV_ERROR_OUT_OF_MEMORY;
  MultiBuffers buffers;
  if (multi && prepare_multi(max_record, slot_count, &buffers) != kOk)
    return KV_ERROR_OUT_OF_MEMORY;
  build_lookup_tables();

  uint64_t* sums = checksums.as<uint64_t>();
  if (multi) {
    r = decode_multi(geo, sink, static_cast<uint32_t>(ring_strips), src, target, header_info,
                     exchange_wide, workers, sums, &buffers);
  } else {
    r = target.begin != nullptr ? target.begin(target.ctx, header_info) : KV_OK;
    if (r == KV_OK) r = decode_single(geo, sink, src, target, exchange_wide, &single.ws[0], sums);
  }
  if (r != KV_OK) return r;
  MetaSummary meta;
  r = check_trailer(src, sums, geo.groups, header.version, &meta);
  if (r != KV_OK && r != KV_ERROR_CHECKSUM_MISMATCH) return r;
  if (target.meta != nullptr) *target.meta = meta;
  if (info != nullptr) {
    info->meta_count = meta.count;
    info->meta_bytes = meta.bytes;
  }
  return r;
}

}  // namespace kivor
