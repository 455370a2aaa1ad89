/*
 * Decodes containers through decode_image_file and checks the status, the header fields, the
 * output bytes and the files left on disk. Inputs are built in memory from stored records, some
 * are then damaged at offsets the builder reports, and each goes through a scratch file because
 * the decoder works on paths. Most tests repeat at several thread counts, since neither the result
 * nor the output may depend on them. Scratch names are reused between runs, so an old output has
 * to be removed or rewritten before a decode for the checks on it to mean anything. The last test
 * takes its containers from fixtures instead and runs them with scalar and detected kernels.
 */
#include "codec/dec_pipeline.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "codec/container_builder.h"
#include "codec/file_helpers.h"
#include "codec/kernel_setup.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

using test::BuiltContainer;
using test::TestImage;

struct Decoded {
  kv_status result = KV_OK;
  kv_info info{};  // format_version 0 until a valid header is read
  std::vector<uint8_t> output;
  bool output_exists = false;
  int leftovers = 0;  // temporary files beside the output
};

// Files named like a temporary output of `path` in its folder.
int temporary_files_of(const std::string& path) {
  // The path must contain a slash, which scratch_path puts in. For "/tmp/a/x.out.pnm" the folder
  // is "/tmp/a" and the prefix ".x.out.pnm."; the leading dot keeps the finished output itself out
  // of the count.
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string prefix = "." + path.substr(slash + 1) + ".";
  int n = 0;
  // rfind with start position 0 can match only at the front, so the comparison is a starts-with
  // test that adds 1 or 0. A folder that cannot be opened counts as holding no files.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind(prefix, 0) == 0;
    closedir(d);
  }
  return n;
}

// Runs one decode from bytes and gathers what it left behind. Calls with the same tag share both
// paths, so they must not overlap in time.
Decoded decode_bytes(const std::vector<uint8_t>& container, int threads,
                     const std::string& tag = "x") {
  const std::string in = test::scratch_path(tag + ".kivor");
  const std::string out = test::scratch_path(tag + ".out.pnm");
  test::write_file(in, container);
  // An output left by the previous call with this tag would make output_exists true after a decode
  // that wrote nothing.
  std::remove(out.c_str());
  Decoded d;
  // Both UINT64_MAX values keep limits out of the way here; the last one is the memory limit that
  // a later test lowers. The status is stored in d and not asserted, as many callers expect a
  // failure.
  d.result = decode_image_file(in.c_str(), out.c_str(), threads, 0, UINT64_MAX, UINT64_MAX, &d.info);
  d.output_exists = test::file_exists(out);
  d.leftovers = temporary_files_of(out);
  d.output = test::read_file(out);
  return d;
}

// One image size with its coding parameters. Level and strip_unit go into the geometry and the
// header, while the records stay stored ones at every level.
struct Shape {
  const char* what;
  uint32_t w, h, ch, depth, level, strip_unit;
};

// Sizes where strips and groups meet in the ways the pipeline must handle.
constexpr Shape kShapes[] = {
    {"wide image, one strip: its strip is written after the last group", 40 * 128, 50, 1, 8, 0, 4},
    {"16 tiles in one strip: one decoder whatever the threads", 2048, 100, 3, 8, 2, 4},
    {"width 1000: group 0 completes strips 0 and 1", 1000, 600, 2, 8, 2, 4},
    {"width 4096: strip 0 split between groups 0 and 1", 4096, 300, 1, 12, 1, 4},
    {"partial last strip of 70 rows, 256-row strips", 700, 326, 4, 16, 4, 8},
    {"strip unit 8 at level 0", 300, 257, 3, 10, 0, 8},
    {"tall and narrow: the ring wraps many times", 384, 40 * 128 + 3, 1, 8, 2, 4},
    {"six tile columns: a group touches three strips or four", 700, 30 * 128 + 9, 3, 8, 0, 4},
    {"many tiles: several decoders", 4096, 1024, 1, 8, 1, 4},
    {"1 x 1", 1, 1, 1, 8, 5, 8},
    {"one pixel wide", 1, 300, 2, 9, 3, 8},
};

TEST(DecodePipeline, StoredContainersDecodeExactlyAtEveryThreadCount) {
  // Each shape gets its own seed, so its noise differs from the others but is the same in every
  // run.
  uint32_t seed = 1;
  for (const Shape& s : kShapes) {
    const TestImage img = test::make_image(s.w, s.h, s.ch, s.depth, seed++);
    const BuiltContainer c = test::stored_container(img, s.level, s.strip_unit);
    const std::vector<uint8_t> expected = test::pnm_bytes(img);
    // 64 threads is far more than small shapes can use: the 1 x 1 image has a single group, so the
    // decoder must cope with threads that have no work.
    for (int threads : {1, 2, 4, 8, 64}) {
      const Decoded d = decode_bytes(c.bytes, threads);
      EXPECT_EQ(d.result, KV_OK) << s.what << ", threads " << threads;
      // The vectors are compared inside EXPECT_TRUE so that a failure reports the shape and thread
      // count, not the contents of two large buffers.
      EXPECT_TRUE(d.output == expected) << s.what << ", threads " << threads;
      EXPECT_EQ(d.info.format_version, 3u);
      EXPECT_EQ(d.info.width, s.w);
      EXPECT_EQ(d.info.height, s.h);
      EXPECT_EQ(d.info.channels, s.ch);
      EXPECT_EQ(d.info.bit_depth, s.depth);
    }
  }
}

TEST(DecodePipeline, TwoByteSamplesOfASmallMaxvalLeaveAsOneByteAtEveryThreadCount) {
  // PNM holds a maxval below 256 in one byte per sample: such rows cannot be
  // decoded in place into the file, whatever the thread count.
  TestImage img = test::make_image(1500, 700, 3, 16, 5);
  // make_image set maxval to 65535 for 16 bits. It is lowered before the container is built,
  // because the header takes maxval from the image and the checksums cover the reduced samples.
  img.maxval = 200;
  for (size_t i = 0; i < img.samples.size(); i += 2) {
    // The remainder modulo 201 keeps values in 0..200, which meets the rule that no sample exceeds
    // maxval. The high byte written below is therefore zero for every sample.
    const uint32_t v = load_u16le(&img.samples[i]) % 201;
    img.samples[i] = static_cast<uint8_t>(v);
    img.samples[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  const BuiltContainer c = test::stored_container(img, 2, 4);
  // pnm_bytes does not fit here: it goes by the bit depth of 16 and would emit two bytes per
  // sample. The expected file is built by hand from the low bytes, 1500 * 700 * 3 = 3,150,000 of
  // them after the header.
  const std::string head = "P6\n1500 700\n200\n";
  std::vector<uint8_t> expected(head.begin(), head.end());
  for (size_t i = 0; i < img.samples.size(); i += 2) expected.push_back(img.samples[i]);
  for (int threads : {1, 2, 8}) {
    const Decoded d = decode_bytes(c.bytes, threads);
    EXPECT_EQ(d.result, KV_OK) << threads;
    EXPECT_TRUE(d.output == expected) << threads;
  }
}

TEST(DecodePipeline, WrongChecksumGivesMismatchWithTheImageFullyWritten) {
  const TestImage img = test::make_image(1000, 600, 3, 16, 7);
  const std::vector<uint8_t> expected = test::pnm_bytes(img);
  BuiltContainer c = test::stored_container(img, 2, 4);
  // The first, a middle and the last group: 1000 x 600 is 8 x 5 tiles, so 40 tiles in groups of 16
  // make three groups, and the values are 0, 1 and 2.
  for (uint32_t damaged : {0u, c.groups / 2, c.groups - 1}) {
    std::vector<uint8_t> bytes = c.bytes;
    // The trailer holds 8 bytes per group in group order. For group 2 this flips one bit at
    // trailer_offset + 16 + 3, inside that group's sum, and leaves all lengths and samples intact.
    bytes[c.trailer_offset + 8 * damaged + 3] ^= 0x40;
    for (int threads : {1, 8}) {
      const Decoded d = decode_bytes(bytes, threads);
      EXPECT_EQ(d.result, KV_ERROR_CHECKSUM_MISMATCH) << damaged << " threads " << threads;
      // A mismatch differs from corrupt framing: the output is still put in place, with every row
      // as coded.
      EXPECT_TRUE(d.output == expected) << damaged << " threads " << threads;
    }
  }
  // A damaged sample (not the trailer) is found the same way.
  std::vector<uint8_t> bytes = c.bytes;
  // Skips the 4-byte length and the mode byte, then lands 100 bytes into the samples of group 1.
  // The framing stays valid and any sample value is legal at this maxval, so the checksum is what
  // exposes the change.
  bytes[c.record_offsets[1] + 4 + 1 + 100] ^= 1;
  EXPECT_EQ(decode_bytes(bytes, 4).result, KV_ERROR_CHECKSUM_MISMATCH);
}

// No output is left after any of these, not even a temporary file: the
// decode writes one, which goes when it fails.
struct Damage {
  const char* what;
  kv_status expected;
};

TEST(DecodePipeline, DamagedFramingFails) {
  const TestImage img = test::make_image(1300, 300, 1, 8, 11);  // 11 x 3 tiles, 3 groups
  const BuiltContainer c = test::stored_container(img, 0, 4);
  const uint64_t max_record = max_record_length(1, 1);
  // The length field of group 2. That group holds just tile 32, the bottom right one of 20 x 44
  // pixels, so its record is 1 + 880 = 881 bytes long.
  const size_t last = c.record_offsets.back();

  std::vector<std::pair<Damage, std::vector<uint8_t>>> cases;
  {
    std::vector<uint8_t> b = c.bytes;
    // Above the limit: refused before its bytes would be read.
    store_u32le(&b[c.record_offsets[1]], static_cast<uint32_t>(max_record + 1));
    // The file is made long enough to hold the claimed record, so running out of bytes cannot be
    // the reason for the failure.
    b.resize(b.size() + max_record + 1);
    cases.push_back({{"record length one above MaxRecordLength", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b = c.bytes;
    // The largest value the field can hold. In 32-bit arithmetic, adding the 4 bytes of the field
    // itself would wrap to 3, so a bounds check has to be done in a wider type or by subtraction.
    store_u32le(&b[c.record_offsets[0]], 0xFFFFFFFFu);
    cases.push_back({{"record length 2^32 - 1", KV_ERROR_CORRUPT}, b});
  }
  {
    // Keeps the whole length field, which still claims 881 bytes, and 10 bytes of the record: the
    // mode and 9 samples.
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.begin() + last + 4 + 10);
    cases.push_back({{"file cut inside the last record", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.begin() + last + 2);
    cases.push_back({{"file cut inside a length field", KV_ERROR_CORRUPT}, b});
  }
  {
    // Three groups have a 24-byte trailer; 23 bytes of it remain.
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end() - 1);
    cases.push_back({{"short trailer", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.begin() + c.trailer_offset);
    cases.push_back({{"no trailer", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b = c.bytes;
    b.push_back(0);
    cases.push_back({{"one extra byte after the trailer", KV_ERROR_CORRUPT}, b});
  }
  {
    // Two faults at once. Corrupt framing must win over the checksum mismatch, which on its own
    // would leave an output file behind.
    std::vector<uint8_t> b = c.bytes;
    b[c.trailer_offset] ^= 1;
    b.push_back(0);
    cases.push_back({{"extra byte after a mismatching trailer", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b = c.bytes;
    store_u32le(&b[c.record_offsets[2]], load_u32le(&b[c.record_offsets[2]]) - 1);
    b.erase(b.begin() + static_cast<long>(c.record_offsets[2] + 4));
    cases.push_back({{"a record one byte short of its rows", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b = c.bytes;
    // The byte right after the length field is the mode, which stored_record sets to 1. The length
    // and the sample bytes are unchanged.
    b[c.record_offsets[1] + 4] = 7;
    cases.push_back({{"a record with an unknown mode", KV_ERROR_CORRUPT}, b});
  }
  {
    std::vector<uint8_t> b = c.bytes;
    store_u32le(&b[c.record_offsets[1]], 0);
    // Removes the record up to the next length field, so the following records and the trailer
    // still line up with a length of zero. What is wrong is that not even a mode byte is there.
    b.erase(b.begin() + static_cast<long>(c.record_offsets[1] + 4),
            b.begin() + static_cast<long>(c.record_offsets[2]));
    cases.push_back({{"an empty record", KV_ERROR_CORRUPT}, b});
  }
  {
    // A group needs at least a 4-byte length, one record byte and an 8-byte checksum, so 13. Three
    // groups after the 32-byte header need 71 bytes, and this file has 70.
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.begin() + 32 + 13 * 3 - 1);
    cases.push_back({{"shorter than 13 bytes per group", KV_ERROR_CORRUPT}, b});
  }
  {
    // One byte less than a header gives the not-Kivor status even though the bytes present are
    // right.
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.begin() + 31);
    cases.push_back({{"short header", KV_ERROR_NOT_KIVOR}, b});
  }
  {
    // 2^17 tiles in one strip: 8192 groups need 106,528 bytes at least.
    const TestImage huge{1u << 24, 128, 4, 16, 65535, {}};
    // The sample vector can stay empty because header_bytes reads just the dimensions and depth.
    // Real samples would take 2^24 * 128 * 4 * 2 bytes, which is 16 GiB.
    std::vector<uint8_t> b = test::header_bytes(huge, 0, 4);
    b.resize(4096);
    cases.push_back({{"largest header, far too short a file", KV_ERROR_CORRUPT}, b});
  }
  for (const auto& [damage, bytes] : cases) {
    // Each damage is tried with one thread and with several, since an error found on one thread
    // has to stop the others and still remove the temporary file.
    for (int threads : {1, 3, 8}) {
      const Decoded d = decode_bytes(bytes, threads);
      EXPECT_EQ(d.result, damage.expected) << damage.what << ", threads " << threads;
      EXPECT_FALSE(d.output_exists) << damage.what << ", threads " << threads;
      EXPECT_EQ(d.leftovers, 0) << damage.what << ", threads " << threads;
    }
  }
}

// For tests that name their own paths. A null out decodes without writing, and info may be null
// when the header fields do not matter.
kv_status decode_file(const std::string& in, const char* out, int threads, kv_info* info) {
  return decode_image_file(in.c_str(), out, threads, 0, UINT64_MAX, UINT64_MAX, info);
}

TEST(DecodePipeline, FailingInputsAndOutputsGiveIoErrors) {
  // 17 tiles, two groups: four threads decode on threads of their own.
  const TestImage img = test::make_image(2100, 10, 3, 8, 3);
  const BuiltContainer c = test::stored_container(img, 0, 4);
  const std::string in = test::scratch_path("io.kivor");
  test::write_file(in, c.bytes);
  kv_info info{};
  EXPECT_EQ(decode_file(test::scratch_path("missing.kivor"), test::scratch_path("o.ppm").c_str(),
                        1, &info),
            KV_ERROR_IO);
  // The same info is used for both calls, so this check must come before the second one, which
  // reads a valid header and fills it before the output fails to open.
  EXPECT_EQ(info.format_version, 0u);
  EXPECT_EQ(decode_file(in, test::scratch_path("no/such/folder.ppm").c_str(), 1, &info),
            KV_ERROR_IO);
  EXPECT_EQ(info.format_version, 3u);
  // BMP holds only 8-bit samples: the writer refuses a 16-bit image.
  const BuiltContainer deep = test::stored_container(test::make_image(9, 9, 3, 16, 1), 0, 4);
  const std::string deep_in = test::scratch_path("deep.kivor");
  test::write_file(deep_in, deep.bytes);
  EXPECT_EQ(decode_file(deep_in, test::scratch_path("deep.bmp").c_str(), 1, nullptr), KV_ERROR_IO);
  // On Linux /dev/full opens normally and refuses writes for lack of space, so the error arises
  // while writing and not when the output is opened.
  for (int threads : {1, 4}) {
    EXPECT_EQ(decode_file(in, "/dev/full", threads, nullptr), KV_ERROR_IO);
    EXPECT_EQ(decode_file(in, nullptr, threads, nullptr), KV_OK) << "verify only";
  }
}

TEST(DecodePipeline, AFailedDecodeLeavesAnExistingOutputUntouched) {
  const TestImage img = test::make_image(1300, 300, 1, 8, 11);
  std::vector<uint8_t> bytes = test::stored_container(img, 0, 4).bytes;
  // The trailer is 24 bytes for three groups, so 4 bytes of it are left and every record is
  // complete.
  bytes.resize(bytes.size() - 20);  // the trailer cut short: every row decodes first
  const std::string in = test::scratch_path("untouched.kivor");
  const std::string out = test::scratch_path("untouched.pgm");
  test::write_file(in, bytes);
  const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
  for (int threads : {1, 4}) {
    // Written anew for each thread count, so a run that replaced the file cannot spoil the next
    // one. Finding these four bytes afterwards shows that the decoder worked beside the file and
    // not in it.
    test::write_file(out, before);
    EXPECT_EQ(decode_file(in, out.c_str(), threads, nullptr), KV_ERROR_CORRUPT);
    EXPECT_TRUE(test::read_file(out) == before) << threads;
    EXPECT_EQ(temporary_files_of(out), 0) << threads;
  }
}

TEST(DecodePipeline, AMemoryLimitRefusesBeforeAnyOutputAtEveryThreadCount) {
  const TestImage img = test::make_image(1300, 300, 3, 8, 13);
  const std::string in = test::scratch_path("limit.kivor");
  const std::string out = test::scratch_path("limit.ppm");
  test::write_file(in, test::stored_container(img, 0, 4).bytes);
  for (int threads : {1, 4}) {
    std::remove(out.c_str());
    // The limit is 1 MiB, or 1,048,576 bytes, while the samples of this image alone come to 1300 *
    // 300 * 3 = 1,170,000.
    EXPECT_EQ(decode_image_file(in.c_str(), out.c_str(), threads, 0, UINT64_MAX, 1 << 20, nullptr),
              KV_ERROR_LIMIT_EXCEEDED)
        << threads;
    EXPECT_FALSE(test::file_exists(out)) << threads;
    EXPECT_EQ(temporary_files_of(out), 0) << threads;
  }
}

TEST(DecodePipeline, InvalidHeadersAreRejectedBeforeAnyOutput) {
  const TestImage img = test::make_image(5, 5, 1, 8, 3);
  const BuiltContainer c = test::stored_container(img, 0, 4);
  // Each pair is a header byte to overwrite with 0xEE and the status that must follow. One byte is
  // changed at a time, from a fresh copy, so each rejection has a single cause.
  const std::pair<size_t, kv_status> edits[] = {
      {0, KV_ERROR_NOT_KIVOR},  {5, KV_ERROR_UNSUPPORTED_VERSION}, {14, KV_ERROR_CORRUPT},
      {15, KV_ERROR_CORRUPT},   {19, KV_ERROR_CORRUPT},            {20, KV_ERROR_CORRUPT},
      {21, KV_ERROR_CORRUPT}};
  for (const auto& [offset, status] : edits) {
    std::vector<uint8_t> b = c.bytes;
    b[offset] = 0xEE;
    const Decoded d = decode_bytes(b, 1);
    EXPECT_EQ(d.result, status) << offset;
    // The info stays as it was passed in when the header is refused, so callers can tell from
    // version 0 that no field is valid.
    EXPECT_EQ(d.info.format_version, 0u) << offset;
    EXPECT_FALSE(d.output_exists) << offset;
  }
}

// Files written by an independent implementation of the format.
TEST(DecodePipeline, FormatVectorsDecodeToTheirImages) {
  const std::string dir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/decode";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    // The suffix has 6 characters, and the size test also drops a file named just ".kivor". The
    // bare name is kept because the expected image has the same name with ".pnm".
    if (n.size() > 6 && n.substr(n.size() - 6) == ".kivor") names.push_back(n.substr(0, n.size() - 6));
  }
  closedir(d);
  // Without this an empty folder would pass, as the loops below would check nothing.
  ASSERT_FALSE(names.empty());
  // The detected level comes last, so the best kernels stay set when the test ends. The tables are
  // shared by the process and are switched here between decodes, while none is running.
  for (CpuLevel cpu : {CpuLevel::kScalar, detect_cpu_level()}) {
    set_codec_kernels(cpu);
    for (const std::string& n : names) {
      const std::vector<uint8_t> expected = test::read_file(dir + "/" + n + ".pnm");
      for (int threads : {1, 8}) {
        const std::string out = test::scratch_path("vector.pnm");
        // Every vector uses the same output path, so an older image must not be there to be
        // mistaken for this one.
        std::remove(out.c_str());
        const kv_status r = decode_file(dir + "/" + n + ".kivor", out.c_str(), threads, nullptr);
        const int cpu_level = static_cast<int>(cpu);
        EXPECT_EQ(r, KV_OK) << n << ", threads " << threads << ", cpu level " << cpu_level;
        EXPECT_TRUE(test::read_file(out) == expected)
            << n << ", threads " << threads << ", cpu level " << cpu_level;
      }
    }
  }
}

}  // namespace
}  // namespace kivor
