// The group decoder against the format vectors of an independent
// implementation, and its handling of stored and damaged records.
#include "bitstream/dec_group.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitstream/decode_harness.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

const std::string kVectorDir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/decode/";

// Returns the sorted names without their extension, since readdir gives no fixed order. A
// directory that cannot be opened yields an empty list, which the caller's minimum count turns
// into a failure.
std::vector<std::string> vector_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir(kVectorDir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 6 && n.substr(n.size() - 6) == ".kivor") names.push_back(n.substr(0, n.size() - 6));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The scalar kernels run on every machine and the AVX2 ones only where the CPU has them. The
// kernel choice is process-wide, so it is set before each file is walked.
TEST(DecodeVectors, EveryVectorDecodesToItsImage) {
  const std::vector<std::string> names = vector_names();
  ASSERT_GE(names.size(), 30u);
  std::vector<CpuLevel> levels{CpuLevel::kScalar};
  if (detect_cpu_level() >= CpuLevel::kAvx2) levels.push_back(CpuLevel::kAvx2);
  for (const CpuLevel level : levels)
  for (const std::string& n : names) {
    SCOPED_TRACE(n + (level == CpuLevel::kAvx2 ? " (AVX2)" : " (scalar)"));
    init_predict_kernels(level);
    init_rans_kernels(level);
    const test::WalkResult r = test::walk_file(test::read_file(kVectorDir + n + ".kivor"));
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.first_failed_group, -1);
    // After a failed group the checksum and sample comparisons would add nothing, so the loop goes
    // on to the next vector, the failure being recorded already.
    if (r.first_failed_group != -1) continue;
    EXPECT_EQ(r.first_bad_checksum, -1);
    test::PnmImage img;
    ASSERT_TRUE(test::parse_pnm(test::read_file(kVectorDir + n + ".pnm"), &img));
    ASSERT_EQ(img.samples.size(), r.samples.size());
    EXPECT_TRUE(img.samples == r.samples);
  }
  // Put the scalar kernels back, so that later tests in this process do not inherit the last
  // level.
  init_predict_kernels(CpuLevel::kScalar);
  init_rans_kernels(CpuLevel::kScalar);
}

// The encode vectors are files of the same independent implementation:
// NAME.LN.kivor decodes to NAME.pgm, .ppm or .pam at every level.
TEST(DecodeVectors, EveryEncodeVectorDecodesToItsSource) {
  const std::string dir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode/";
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Nine is the length of .LN.kivor with a one-digit level, so a longer name leaves a
      // non-empty stem for the cut below.
      if (n.size() > 9 && n.substr(n.size() - 6) == ".kivor") files.push_back(n);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 100u);
  // Unlike the test above, this one runs only at the detected level, not at scalar as well.
  init_predict_kernels(detect_cpu_level());
  init_rans_kernels(detect_cpu_level());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string base = dir + f.substr(0, f.size() - 9);  // without .LN.kivor
    std::vector<uint8_t> source;
    // The name does not tell which kind of source it has, so the extensions are tried in turn and
    // the first that yields any bytes is taken.
    for (const char* ext : {".pgm", ".ppm", ".pam"}) {
      source = test::read_file(base + ext);
      if (!source.empty()) break;
    }
    test::PnmImage img;
    ASSERT_TRUE(test::parse_pnm(source, &img));
    const test::WalkResult r = test::walk_file(test::read_file(dir + f));
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.first_failed_group, -1);
    EXPECT_EQ(r.first_bad_checksum, -1);
    EXPECT_TRUE(img.samples == r.samples);
  }
  init_predict_kernels(CpuLevel::kScalar);
  init_rans_kernels(CpuLevel::kScalar);
}

}  // namespace
}  // namespace kivor
