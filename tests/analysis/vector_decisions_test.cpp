// Compares the analysis' decisions with those inside files written by an
// independent encoder: zero blocks, block modes and parameters, weight sets,
// colour transforms and weights, palette blocks. Stored records carry no
// decisions and are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/group_analysis.h"
#include "analysis/kernels.h"
#include "bitstream/dec_palette.h"
#include "bitstream/dec_record.h"
#include "bitstream/dec_side_info.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/range_coder.h"
#include "format/geometry.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/cpu.h"
#include "platform/memory.h"

#include "analysis_harness.h"
#include "support/test_files.h"

namespace kivor {
namespace {

const std::string kDir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode/";

// Minimal PNM/PAM reader for the fixtures: returns the offset of the samples.
size_t pnm_samples_offset(const std::vector<uint8_t>& b) {
  // The second magic byte tells PAM from PNM. A PAM header ends with the seven bytes of ENDHDR and
  // its newline, and the samples follow directly; the header must contain that line.
  if (b.size() > 2 && b[1] == '7') {
    const char* end = "ENDHDR\n";
    auto it = std::search(b.begin(), b.end(), end, end + 7);
    return static_cast<size_t>(it - b.begin()) + 7;
  }
  // Starts behind the two magic bytes and passes over three numbers: width, height and maxval. The
  // values are not kept, because the dimensions come from the coded file's header.
  size_t pos = 2;
  for (int field = 0; field < 3; ++field) {
    while (b[pos] == ' ' || b[pos] == '\n' || b[pos] == '\r' || b[pos] == '\t' || b[pos] == '#') {
      if (b[pos] == '#')
        while (b[pos] != '\n') ++pos;
      ++pos;
    }
    while (b[pos] >= '0' && b[pos] <= '9') ++pos;
  }
  // Exactly one whitespace byte separates maxval from the samples. Skipping more would eat samples
  // whose value happens to equal a space or a newline.
  return pos + 1;
}

struct Mismatches {
  int count = 0;
  std::ostringstream first;
  // Counts each difference but keeps the text of just the first six, so a file that differs
  // everywhere still gives a readable message.
  void add(const std::string& s) {
    if (count++ < 6) first << "  " << s << "\n";
  }
};

// `mismatches` is -1 when the files could not be read or their geometry was refused. The test
// expects exactly 0, so that fails as well and does not pass as an empty comparison.
struct FileResult {
  int groups = 0, stored = 0, mismatches = 0;
  std::string detail;
};

FileResult compare_file(const std::string& image_name, int level) {
  FileResult res;
  char name[256];
  // Replaces the four characters of the extension: "flat-c1-d8-1x1.pgm" at level 3 becomes
  // "flat-c1-d8-1x1.L3.kivor".
  std::snprintf(name, sizeof(name), "%s.L%d.kivor", image_name.substr(0, image_name.size() - 4).c_str(),
                level);
  const std::vector<uint8_t> kv = test::read_file(kDir + name);
  const std::vector<uint8_t> pnm = test::read_file(kDir + image_name);
  if (kv.size() < 32 || pnm.empty()) {
    res.mismatches = -1;
    return res;
  }
  // These are fixed offsets in the 32-byte header, with multi-byte fields in little-endian order.
  // The analysis thus runs with the geometry the other encoder recorded, and the image file
  // supplies samples only.
  const uint32_t width = load_u32le(&kv[6]), height = load_u32le(&kv[10]);
  const uint32_t ch = kv[14], depth = kv[15], maxval = load_u16le(&kv[16]);
  const uint32_t strip_unit = kv[19], bps = kv[21];
  test::AnalysisHarness h;
  CodingGeometry& geo = h.geo;
  if (make_geometry(width, height, ch, depth, maxval, level, strip_unit, &geo) != kOk) {
    res.mismatches = -1;
    return res;
  }
  Image& img = h.img;
  img.width = width;
  img.height = height;
  img.channels = ch;
  img.bit_depth = depth;
  img.maxval = maxval;
  img.row_stride = static_cast<uint64_t>(width) * ch * bps;
  EXPECT_TRUE(img.pixels.allocate(img.row_stride * height + 64));
  const size_t off = pnm_samples_offset(pnm);
  const uint64_t n = img.row_stride * height;
  // Steps by whole samples, so that `i` is always the first byte of a sample when the two bytes
  // are swapped.
  for (uint64_t i = 0; i < n; i += bps) {
    if (bps == 1) img.pixels.data()[i] = pnm[off + i];
    else {  // big-endian in the file, little-endian in memory
      img.pixels.data()[i] = pnm[off + i + 1];
      img.pixels.data()[i + 1] = pnm[off + i];
    }
  }
  const uint32_t E = geo.context_count;

  AlignedBuffer tables, pal_samples;
  EXPECT_TRUE(h.allocate_buffers());
  EXPECT_TRUE(tables.allocate(table_area_entries(E, ch) * 4));
  EXPECT_TRUE(pal_samples.allocate(palette_samples_bytes(geo.strip_height)));
  const AnalysisBuffers& buf = h.buf;
  const auto& ga = h.ga;
  auto side = std::make_unique<SideInfo>();
  auto pal = std::make_unique<PaletteBlocks>();

  Mismatches mm;
  size_t pos = 32;
  for (uint32_t g = 0; g < geo.groups; ++g) {
    // A record is a 4-byte length followed by that many bytes. `pos` moves on before anything is
    // parsed, so each `continue` below still leaves it at the next group.
    const uint32_t len = load_u32le(&kv[pos]);
    const uint8_t* rec = &kv[pos + 4];
    pos += 4 + len;
    ++res.groups;
    if (rec[0] == 1) {
      ++res.stored;
      continue;
    }
    // The sections are read through one cursor in file order: tables, side information, colour
    // bytes, palettes. Whether the later ones exist depends on sample size, channels and level, so
    // these conditions must match the format or the next section is read from the wrong place.
    ByteCursor in{rec + 1, rec + len};
    GroupTables gt;
    if (read_table_section(in, ch, bps, level, tables.as<uint32_t>(), &gt) != kOk) {
      mm.add("table section");
      continue;
    }
    const uint8_t* sbytes;
    uint32_t slen;
    if (read_length_prefixed(in, &sbytes, &slen) != kOk) {
      mm.add("side length");
      continue;
    }
    RangeDecoder rd;
    rd.start(sbytes, slen);
    SideInfoLayout lay;
    lay.channels = ch;
    lay.bytes_per_sample = bps;
    lay.level = level;
    lay.bands = geo.strip_height / 32;
    if (decode_side_info(lay, rd, side.get()) != kOk) {
      mm.add("side info");
      continue;
    }
    if (bps == 2 && ch >= 3 && read_colour_bytes(in, level, geo.strip_height, side.get()) != kOk) {
      mm.add("colour bytes");
      continue;
    }
    // Cleared for each group, also when no palette section follows, because `pal` is reused and
    // flags of the previous group would otherwise be compared with this one.
    clear_palette_blocks(pal.get());
    if (bps == 1 && ch == 3 && level >= 3) {
      const uint8_t* pbytes;
      uint32_t plen;
      // Set after clearing and before decoding, since the decoder gets its sample storage through
      // `pal`. A section of length 0 is valid and leaves all flags clear.
      pal->samples = pal_samples.data();
      pal->strip_height = geo.strip_height;
      if (read_length_prefixed(in, &pbytes, &plen) != kOk ||
          (plen > 0 && decode_palette_section(pbytes, plen, pal.get()) != kOk)) {
        mm.add("palette section");
        continue;
      }
    }
    analyse_group(geo, img.rows(), g, buf, ga.get());
    const GroupAnalysis& a = *ga;
    char msg[200];
    const uint32_t bands = geo.strip_height / 32;
    // Walks bands of 32 rows, four groups of blocks in each, then channels and 16 lanes. The
    // analysis packs the zero flags of 16 lanes into one mask, while the decoder holds one entry
    // per lane.
    for (uint32_t r = 0; r < bands; ++r)
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t c = 0; c < ch; ++c)
          for (uint32_t j = 0; j < 16; ++j) {
            const bool z = (a.zero_masks[r][q][c] >> j) & 1;
            if (z != (side->zero[r][q][c][j] != 0)) {
              std::snprintf(msg, sizeof(msg), "g%u zero r%u q%u c%u j%u: ours %d", g, r, q, c, j, z);
              mm.add(msg);
            }
            // The flat index always reserves four channels of 16 lanes, whatever `ch` is: r 1, q
            // 2, c 1, j 3 gives 256 + 128 + 16 + 3 = 403.
            const uint32_t idx = r * 256 + q * 64 + c * 16 + j;
            // A differing mode is reported alone. The parameter is compared only when both sides
            // chose mode 7.
            if (a.modes[idx] != side->mode[r][q][c][j]) {
              std::snprintf(msg, sizeof(msg), "g%u mode r%u q%u c%u j%u: ours %u theirs %u", g, r, q,
                            c, j, a.modes[idx], side->mode[r][q][c][j]);
              mm.add(msg);
            } else if (a.modes[idx] == 7 && a.params[idx] != side->param[r][q][c][j]) {
              std::snprintf(msg, sizeof(msg), "g%u param r%u q%u c%u j%u: ours %u theirs %u", g, r,
                            q, c, j, a.params[idx], side->param[r][q][c][j]);
              mm.add(msg);
            }
            if (ch == 3 && bps == 1 && level >= 3) {
              // Palette decisions have no channel, hence the smaller strides. The check still sits
              // inside the channel loop, so one differing block adds three to the count.
              const bool p = a.palette_size[r * 64 + q * 16 + j] != 0;
              if (p != (pal->flag[r][q][j] != 0)) {
                std::snprintf(msg, sizeof(msg), "g%u palette r%u q%u j%u: ours %d", g, r, q, j, p);
                mm.add(msg);
              }
            }
          }
    if (level >= 1) {
      for (uint32_t i = 0; i < bands / 2; ++i)
        for (uint32_t c = 0; c < ch; ++c)
          for (uint32_t k = 0; k < 3; ++k) {
            // Weight set k belongs to mode 12 + k and serves two bands, 2i and 2i + 1. If no block
            // there uses that mode in the file, the weights have no effect and are not compared.
            bool used = false;
            for (uint32_t r = 2 * i; r < 2 * i + 2; ++r)
              for (uint32_t q = 0; q < 4; ++q)
                for (uint32_t j = 0; j < 16; ++j) used |= side->mode[r][q][c][j] == 12 + k;
            if (!used) continue;
            const WeightSets& ws = a.weights[i][c][k];
            // When `count` is not 4, the analysis holds one set for all, so its set 0 is compared
            // with each of the four decoded ones.
            for (uint32_t s = 0; s < 4; ++s)
              for (uint32_t jj = 0; jj < 24; ++jj)
                if (ws.w[ws.count == 4 ? s : 0][jj] != side->weights[i][c][k][s][jj]) {
                  std::snprintf(msg, sizeof(msg), "g%u weights i%u c%u k%u s%u w%u: ours %d theirs %d",
                                g, i, c, k, s, jj, ws.w[ws.count == 4 ? s : 0][jj],
                                side->weights[i][c][k][s][jj]);
                  mm.add(msg);
                  // Ends the outer loop too, so a differing weight set is reported once and not
                  // for each of its weights. The message is formatted first because it prints `s`.
                  s = 4;
                  break;
                }
          }
    }
    if (ch >= 3) {
      // Two-byte samples at level 0 have a single transform for the group; in the other cases each
      // of the 16 lanes has its own. The same combination has no inter-channel weights to compare
      // below.
      const uint32_t lanes = (bps == 2 && level == 0) ? 1 : 16;
      for (uint32_t j = 0; j < lanes; ++j)
        if (a.transforms[j] != side->colour_index[j]) {
          std::snprintf(msg, sizeof(msg), "g%u transform j%u: ours %u theirs %u", g, j,
                        a.transforms[j], side->colour_index[j]);
          mm.add(msg);
        }
      if (bps == 1 || level >= 1)
        for (uint32_t i = 0; i < bands / 2; ++i)
          for (uint32_t h = 0; h < 2; ++h)
            for (uint32_t t = 0; t < 3; ++t)
              for (uint32_t j = 0; j < 16; ++j)
                if (a.inter_channel[i][h * 48 + t * 16 + j] != side->colour_weight[i][h][t][j]) {
                  // The flat index is 48 per half and 16 per term: h 1, t 2, j 5 gives 48 + 32 + 5
                  // = 85.
                  std::snprintf(msg, sizeof(msg), "g%u icw i%u h%u t%u j%u: ours %d theirs %d", g, i,
                                h, t, j, a.inter_channel[i][h * 48 + t * 16 + j],
                                side->colour_weight[i][h][t][j]);
                  mm.add(msg);
                }
    }
  }
  res.mismatches = mm.count;
  res.detail = mm.first.str();
  return res;
}

// Each name needs a coded file for levels 0 to 5 beside it, so the 31 images stand for 186
// comparisons per CPU level. A missing file counts as a failure.
const char* const kImages[] = {
    "blocks-c3-d8-130x70.ppm",  "blocks-c4-d8-130x70.pam",  "flat-c1-d8-1x1.pgm",
    "flat-c2-d12-130x70.pam",   "flat-c3-d8-1x1.ppm",       "flat-c4-d16-1x1.pam",
    "grad-c1-d8-130x70.pgm",    "grad-c3-d16-130x70.ppm",   "grad-c3-d16-2100x20.ppm",
    "grad-c3-d8-257x129.ppm",   "greyrgb-c3-d8-140x90.ppm", "mixed-c3-d8-200x140.ppm",
    "noise-c1-d8-130x70.pgm",   "noise-c2-d8-3x300.pam",    "noise-c3-d12-64x40.ppm",
    "pertile-c1-d8-2048x64.pgm", "screen-c3-d8-257x129.ppm", "smooth-c1-d12-130x70.pgm",
    "smooth-c1-d16-130x70.pgm", "smooth-c1-d8-1000x200.pgm", "smooth-c1-d8-257x129.pgm",
    "smooth-c2-d16-70x130.pam", "smooth-c2-d8-130x70.pam",  "smooth-c3-d12-130x70.ppm",
    "smooth-c3-d8-1100x20.ppm", "smooth-c3-d8-130x70.ppm",  "smooth-c3-d9-40x300.ppm",
    "smooth-c4-d16-130x70.pam", "smooth-c4-d8-129x65.pam",  "smooth-c4-d8-130x70.pam",
    "zeros-c1-d8-140x90.pgm",
};

TEST(VectorDecisions, EveryCodedGroupMatchesTheIndependentEncoder) {
  // Runs once with scalar kernels and once with the best the machine offers, since both must reach
  // the same decisions. The prediction and analysis kernels are switched together before any file
  // is compared.
  for (CpuLevel cpu : {CpuLevel::kScalar, detect_cpu_level()}) {
  init_predict_kernels(cpu);
  init_analysis_kernels(cpu);
  int files = 0, clean = 0;
  for (const char* image : kImages) {
    for (int level = 0; level <= 5; ++level) {
      const FileResult r = compare_file(image, level);
      ++files;
      if (r.mismatches == 0) ++clean;
      if (std::getenv("KV_VECTOR_STATS"))
        std::printf("%s L%d: %d groups, %d stored\n", image, level, r.groups, r.stored);
      EXPECT_EQ(r.mismatches, 0) << image << " level " << level << " (" << r.groups
                                 << " groups, " << r.stored << " stored)\n"
                                 << r.detail;
    }
  }
  std::printf("decisions match in %d of %d files (cpu level %d)\n", clean, files,
              static_cast<int>(cpu));
  }
  // The kernel selection is shared by the whole process, so it is put back to scalar for tests
  // that run later.
  init_predict_kernels(CpuLevel::kScalar);
  init_analysis_kernels(CpuLevel::kScalar);
}

}  // namespace
}  // namespace kivor
