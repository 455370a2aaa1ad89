// Byte-exactness against files written by an independent implementation:
// every record and checksum of every encode vector, at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/enc_group.h"
#include "encoder_test_util.h"

namespace kivor {
namespace {

// The trailing slash matters: file names are appended to this string directly, for the images as
// well as the expected files.
const std::string kDir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode/";

struct VectorCase {
  std::string stem;  // image file name
  uint32_t level;
  CpuLevel kernels;  // the kernel tables the encoder runs with
};

// Gives twelve cases per image: six levels times two kernel tables. Directory order is
// unspecified, so the names are sorted to keep the test order stable between machines.
std::vector<VectorCase> all_cases() {
  std::vector<std::string> images;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pgm" || ext == ".ppm" || ext == ".pam")
      images.push_back(e.path().filename().string());
  }
  std::sort(images.begin(), images.end());
  std::vector<VectorCase> cases;
  for (const std::string& s : images)
    for (uint32_t level = 0; level <= 5; ++level)
      for (CpuLevel k : {CpuLevel::kScalar, CpuLevel::kAvx2}) cases.push_back({s, level, k});
  return cases;
}

// GoogleTest accepts only letters, digits and underscores here and needs distinct names. So
// a-b.ppm at level 2 becomes a_b_L2_scalar, and two images that differ only in punctuation or
// extension would collide.
std::string case_name(const testing::TestParamInfo<VectorCase>& info) {
  std::string n = info.param.stem.substr(0, info.param.stem.rfind('.'));
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n + "_L" + std::to_string(info.param.level) +
         (info.param.kernels == CpuLevel::kScalar ? "_scalar" : "_avx2");
}

class EncodeVector : public testing::TestWithParam<VectorCase> {};

TEST_P(EncodeVector, EveryRecordAndChecksumMatches) {
  const VectorCase& vc = GetParam();
  // Relies on CpuLevel values rising with capability, and must run before the coders are set up
  // with kernels the machine lacks.
  if (vc.kernels > detect_cpu_level()) GTEST_SKIP() << "no AVX2";
  test::init_coders(vc.kernels);
  Image img;
  ASSERT_TRUE(test::parse_pnm(test::read_file(kDir + vc.stem), &img));
  CodingGeometry geo;
  ASSERT_TRUE(test::make_test_geometry(img, vc.level, &geo));
  const std::string base = vc.stem.substr(0, vc.stem.rfind('.'));
  // For x.pgm at level 3 this reads x.L3.kivor.
  const std::vector<uint8_t> file =
      test::read_file(kDir + base + ".L" + std::to_string(vc.level) + ".kivor");
  test::Container expected;
  ASSERT_TRUE(test::split_container(file, geo.groups, &expected));
  EXPECT_EQ(expected.header[15], geo.bit_depth);
  EXPECT_EQ(load_u16le(expected.header + 16), geo.maxval);

  // One workspace serves the whole image, so a group's record, length and checksum are compared
  // before the next encode_group call.
  EncodeWorkspace ws;
  ASSERT_EQ(init_encode_workspace(geo, &ws), kOk);
  uint32_t matching = 0;
  for (uint32_t g = 0; g < geo.groups; ++g) {
    encode_group(geo, img.rows(), &ws, g);
    const std::vector<uint8_t>& want = expected.records[g];
    // The lengths are compared first because this form of std::equal takes no end for ws.record.
    const bool same =
        ws.record_length == want.size() && std::equal(want.begin(), want.end(), ws.record);
    if (same) {
      ++matching;
    } else {
      // If one record is a prefix of the other, the scan stops at the shorter length and reports
      // that as the difference.
      uint64_t at = 0;
      while (at < want.size() && at < ws.record_length && ws.record[at] == want[at]) ++at;
      ADD_FAILURE() << "group " << g << ": length " << ws.record_length << ", expected "
                    << want.size() << ", first difference at byte " << at << " (mode "
                    << int(ws.record[0]) << " vs " << int(want[0]) << ")";
    }
    EXPECT_EQ(ws.checksum, expected.checksums[g]) << "group " << g;
  }
  EXPECT_EQ(matching, geo.groups);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EncodeVector, testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace kivor
