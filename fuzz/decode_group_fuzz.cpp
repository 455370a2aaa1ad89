// Arbitrary records through decode_group for a set of geometries (gray, gray
// and alpha, RGB, RGBA; 8 to 16 bits; levels 0 to 5; partial tiles). Input:
// one byte choosing the geometry, one choosing the group, then the record.
// Where the processor has AVX2, every record is decoded with the scalar and
// with the vector kernels, which must agree on the result and every sample.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream/dec_group.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "platform/cpu.h"
#include "fuzz_support.h"

namespace {

struct FuzzGeometry {
  uint32_t width, height, channels, depth, level, strip_unit;
};

// The first ten are the geometries of the seed records.
constexpr FuzzGeometry kGeometries[] = {
    {150, 70, 1, 8, 0, 4},   {130, 60, 2, 8, 5, 4},  {130, 40, 2, 8, 2, 4},
    {160, 100, 1, 8, 3, 8},  {140, 100, 1, 8, 5, 8}, {300, 64, 3, 8, 3, 4},
    {70, 40, 3, 9, 3, 4},    {1, 1, 1, 8, 3, 8},     {170, 70, 1, 16, 2, 8},
    {130, 100, 2, 12, 0, 8}, {200, 60, 4, 8, 0, 8},  {140, 90, 3, 16, 0, 4},
    {120, 70, 4, 16, 2, 8},  {220, 140, 3, 8, 5, 8}, {150, 90, 4, 8, 5, 8},
    {140, 70, 3, 16, 5, 4},  {2100, 20, 1, 12, 0, 4}, {1, 300, 3, 8, 2, 4},
};
constexpr size_t kGeometryCount = sizeof(kGeometries) / sizeof(kGeometries[0]);

struct Slot {
  bool ready = false;
  kivor::CodingGeometry geo;
  kivor::DecodeWorkspace ws;
  std::vector<uint8_t> ring;
};

Slot g_slots[kGeometryCount];

Slot* prepare(size_t i) {
  Slot& s = g_slots[i];
  if (s.ready) return &s;
  const FuzzGeometry& f = kGeometries[i];
  if (kivor::make_geometry(f.width, f.height, f.channels, f.depth, (1u << f.depth) - 1, f.level,
                           f.strip_unit, &s.geo) != kivor::kOk)
    return nullptr;
  kivor::build_lookup_tables();
  s.ring.assign(s.geo.row_bytes * f.height, 0);
  if (kivor::init_decode_workspace(s.geo, &s.ws) != kivor::kOk) return nullptr;
  s.ready = true;
  return &s;
}

// Decodes the record from an exact-size copy without the usual padding: the
// decoder must never read past the record, so the sanitizer sees any read
// beyond it.
int decode_exact(Slot* s, uint32_t g, const uint8_t* record, uint64_t length) {
  std::vector<uint8_t> exact(record, record + length);
  std::fill(s->ring.begin(), s->ring.end(), 0);
  uint8_t* own = s->ws.record;
  s->ws.record = exact.data();
  const kivor::RowSink out{s->ring.data(), s->geo.row_bytes, 0};
  const int r = kivor::decode_group(s->geo, out, &s->ws, g, length);
  s->ws.record = own;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Slot* s = prepare(data[0] % kGeometryCount);
  if (s == nullptr) return 0;
  const uint32_t g = data[1] % s->geo.groups;
  const uint64_t length = size - 2;
  if (length > kivor::max_record_length(s->geo)) return 0;
  static const kivor::CpuLevel cpu = kivor::detect_cpu_level();
  kivor::fuzz::use_kernels(kivor::CpuLevel::kScalar);
  const int scalar = decode_exact(s, g, data + 2, length);
  if (cpu == kivor::CpuLevel::kScalar) return 0;
  const std::vector<uint8_t> scalar_ring = s->ring;
  kivor::fuzz::use_kernels(cpu);
  const int vector = decode_exact(s, g, data + 2, length);
  // Rows of a rejected record are never written out, so only accepted
  // records must agree sample for sample.
  if (scalar != vector || (scalar == kivor::kOk && scalar_ring != s->ring)) std::abort();
  return 0;
}
