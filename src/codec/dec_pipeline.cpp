// Decode pipeline: header validation, the ring of output strips, record slots
// read ahead by the I/O role, decoders that decode and hash groups in place,
// strips handed to the writer in order, and the trailer comparison.
#include "codec/dec_pipeline.h"

#include <cstring>

#include "bitstream/dec_group.h"
#include "format/container_format.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "format/tables.h"
#include "format/group_checksum.h"
#include "codec/workers.h"
#include "imageio/image_io.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace kivor {

namespace {

constexpr int kMaxWorkers = kMaxThreads - 1;
constexpr uint32_t kMaxSlots = 2 * kMaxWorkers;
// Bytes of the container that every group needs at least: a 4-byte length,
// a non-empty record and an 8-byte checksum.
constexpr uint64_t kMinBytesPerGroup = 13;

struct RecordSlot {
  AlignedBuffer buffer;  // max_record_length + kRecordPadding
  uint64_t length = 0;
  bool decoded = false;
};

struct DecodeJob {
  CodingGeometry geo;
  RowSink ring;
  DecodeWorkspace* workspaces = nullptr;
  File* input = nullptr;
  ImageWriter* writer = nullptr;
  uint64_t* checksums = nullptr;
  SyncObject* sync = nullptr;
  uint64_t max_record = 0;
  uint32_t slot_count = 0;  // R
  uint32_t groups = 0;      // G
  uint32_t ring_strips = 0;
  // Shared state, guarded by sync.
  uint32_t records_read = 0;
  uint32_t next_group = 0;
  uint32_t groups_done = 0;
  uint32_t strips_written = 0;
  bool failed = false;
  RecordSlot* slots = nullptr;
};

// Reads one length-prefixed record into buf and zeroes the padding after it.
// The length is checked before any of the record's bytes are read.
int read_record(File& in, uint64_t max_record, uint8_t* buf, uint64_t* length) {
  uint8_t len_bytes[4];
  if (in.read(len_bytes, 4) != 4) return kFail;
  const uint64_t len = load_u32le(len_bytes);
  if (len > max_record) return kFail;
  if (in.read(buf, static_cast<size_t>(len)) != len) return kFail;
  std::memset(buf + len, 0, kRecordPadding);
  *length = len;
  return kOk;
}

int write_strip(const CodingGeometry& geo, const RowSink& ring, ImageWriter* writer, uint32_t s) {
  return write_image_rows(writer, ring.row(strip_first_row(geo, s)),
                          strip_row_count(geo, s));
}

void io_role(DecodeJob* job) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  sync->lock();
  while (job->strips_written < geo.strips && !job->failed) {
    const uint32_t d = job->groups_done;
    const uint32_t sw = job->strips_written;
    if (strip_complete(geo, sw, d)) {
      sync->unlock();
      const int r = write_strip(geo, job->ring, job->writer, sw);
      sync->lock();
      if (r != kOk)
        job->failed = true;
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
    const int ok = read_record(*job->input, job->max_record, slot.buffer.data(), &length);
    sync->lock();
    if (ok != kOk) {
      job->failed = true;
    } else {
      slot.length = length;
      job->records_read = r + 1;
    }
    sync->wake_all();
  }
  sync->wake_all();
  sync->unlock();
}

void decoder_role(DecodeJob* job, DecodeWorkspace* ws) {
  const CodingGeometry& geo = job->geo;
  SyncObject* sync = job->sync;
  sync->lock();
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

    ws->record = slot.buffer.data();
    const int r = decode_group(geo, job->ring, ws, n, length);
    // Hashed before the group counts as done: only then may the writer
    // byte-swap its rows in place.
    if (r == kOk) ws->checksum = group_checksum(geo, n, job->ring.source());
    ws->record = ws->record_storage.data();

    sync->lock();
    if (r != kOk)
      job->failed = true;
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
}

void decode_body(void* p, int index) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  if (index == 0)
    io_role(job);
  else
    decoder_role(job, &job->workspaces[index - 1]);
}

void decode_abort(void* p) {
  DecodeJob* job = static_cast<DecodeJob*>(p);
  job->sync->lock();
  job->failed = true;
  job->sync->wake_all();
  job->sync->unlock();
}

int decode_single(const CodingGeometry& geo, const RowSink& ring, File& input,
                  ImageWriter* writer, DecodeWorkspace* ws, uint64_t* checksums) {
  const uint64_t max_record = max_record_length(geo);
  uint32_t l = 0;
  for (uint32_t k = 0; k < geo.groups; ++k) {
    uint64_t length = 0;
    if (read_record(input, max_record, ws->record, &length) != kOk) return kFail;
    if (decode_group(geo, ring, ws, k, length) != kOk) return kFail;
    checksums[k] = group_checksum(geo, k, ring.source());
    while (l < geo.strips && strip_complete(geo, l, k + 1)) {
      if (write_strip(geo, ring, writer, l) != kOk) return kFail;
      ++l;
    }
  }
  return kOk;
}

int decode_multi(const CodingGeometry& geo, const RowSink& ring, uint32_t ring_strips, File& input,
                 ImageWriter* writer, DecodeWorkspace* workspaces, uint32_t workers,
                 uint64_t* checksums) {
  DecodeJob job;
  job.geo = geo;
  job.ring = ring;
  job.workspaces = workspaces;
  job.input = &input;
  job.writer = writer;
  job.checksums = checksums;
  job.max_record = max_record_length(geo);
  job.slot_count = 2 * workers;
  job.groups = geo.groups;
  job.ring_strips = ring_strips;
  RecordSlot slots[kMaxSlots];
  job.slots = slots;
  if (create_sync_object(&job.sync) != kOk) return kFail;
  int result = kOk;
  for (uint32_t i = 0; i < job.slot_count && result == kOk; ++i)
    if (!slots[i].buffer.allocate(job.max_record + kRecordPadding, 64)) result = kFail;
  if (result == kOk) {
    ThreadRunner runner;
    if (runner.run(static_cast<int>(workers) + 1, decode_body, &job, decode_abort) != kOk ||
        job.failed)
      result = kFail;
  }
  destroy_sync_object(job.sync);
  return result;
}

// Compares the trailer with the computed checksums and checks that the file
// ends right after it: kOk, kChecksumMismatch or kFail.
int check_trailer(File& input, const uint64_t* checksums, uint32_t groups) {
  bool mismatch = false;
  uint8_t buf[4096];
  for (uint32_t k = 0; k < groups;) {
    const uint32_t n = groups - k < sizeof buf / 8 ? groups - k : sizeof buf / 8;
    if (input.read(buf, n * 8) != n * 8) return kFail;
    for (uint32_t i = 0; i < n; ++i)
      if (load_u64le(buf + 8 * i) != checksums[k + i]) mismatch = true;
    k += n;
  }
  if (input.read(buf, 1) != 0) return kFail;
  return mismatch ? kChecksumMismatch : kOk;
}

using Workspaces = WorkspaceSet<CodingGeometry, DecodeWorkspace, init_decode_workspace>;

}  // namespace

int decode_file(const char* input_path, const char* output_name, int requested_threads,
                int png_level, DecodeReport* report) {
  File input;
  if (input.open_read(input_path) != kOk) return kFail;
  uint8_t header_bytes[kContainerHeaderSize];
  if (input.read(header_bytes, kContainerHeaderSize) != kContainerHeaderSize) return kFail;
  ByteCursor cursor{header_bytes, header_bytes + kContainerHeaderSize};
  ContainerHeader header;
  if (parse_container_header(cursor, &header) != kOk) return kFail;
  CodingGeometry geo;
  if (make_geometry(header.width, header.height, header.channels, header.bit_depth, header.maxval,
                    header.level, header.strip_unit, &geo) != kOk)
    return kFail;
  if (report != nullptr) {
    report->header_valid = true;
    report->width = geo.width;
    report->height = geo.height;
    report->channels = geo.channels;
    report->bit_depth = geo.bit_depth;
  }

  // A file too short to hold every group is refused before anything is
  // allocated for its claimed size.
  uint64_t file_size = 0;
  if (input.size(&file_size) != kOk) return kFail;
  if (file_size < kContainerHeaderSize + kMinBytesPerGroup * geo.groups) return kFail;

  uint32_t workers = worker_count(geo.tiles, requested_threads);
  const bool multi = requested_threads > 1;
  const uint32_t slot_count = multi ? 2 * workers : 1;

  // Ring of whole strips: every strip that the groups in the slots can touch,
  // plus two. When that covers the image, exactly the image's rows.
  const uint64_t row_bytes = geo.row_bytes;
  const uint64_t strip_bytes = row_bytes * geo.strip_height;
  uint64_t ring_strips =
      (16ull * slot_count + geo.tile_columns - 1) / geo.tile_columns + 2;
  uint64_t ring_size = 0;
  if (ring_strips >= geo.strips) {
    ring_strips = geo.strips;
    uint64_t last = 0;
    if (checked_mul(strip_bytes, geo.strips - 1, &ring_size) != kOk ||
        checked_mul(row_bytes, strip_row_count(geo, geo.strips - 1), &last) != kOk ||
        checked_add(ring_size, last, &ring_size) != kOk)
      return kFail;
  } else if (checked_mul(strip_bytes, ring_strips, &ring_size) != kOk) {
    return kFail;
  }
  if (checked_add(ring_size, 64, &ring_size) != kOk) return kFail;
  AlignedBuffer ring;
  if (!ring.allocate(ring_size, 64)) return kFail;
  RowSink sink;
  sink.base = ring.data();
  sink.stride = row_bytes;
  // A ring that covers the image never wraps.
  if (ring_strips < geo.strips)
    sink.ring_rows = static_cast<uint32_t>(ring_strips) * geo.strip_height;

  ImageWriter* writer = nullptr;
  if (open_image_writer(&writer, output_name, geo.width, geo.height, geo.channels, geo.bit_depth,
                        geo.maxval, png_level) != kOk)
    return kFail;

  int result = kOk;
  AlignedBuffer checksums;
  if (!checksums.allocate(8ull * geo.groups, 64, true)) result = kFail;

  Workspaces workspaces;
  if (result == kOk && workspaces.init(geo, workers) != kOk) result = kFail;
  build_lookup_tables();

  if (result == kOk) {
    uint64_t* sums = checksums.as<uint64_t>();
    result = multi ? decode_multi(geo, sink, static_cast<uint32_t>(ring_strips), input, writer,
                                  workspaces.ws, workers, sums)
                   : decode_single(geo, sink, input, writer, &workspaces.ws[0], sums);
    if (result == kOk) result = check_trailer(input, sums, geo.groups);
  }
  // A failing close loses written data: a failure even after a mismatch.
  if (close_image_writer(writer) != kOk) result = kFail;
  (void)input.close();
  return result;
}

}  // namespace kivor
