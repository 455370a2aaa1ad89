// PNM P5/P6 and PAM P7: header rules and rejections, streamed rows through
// the ring, 16-bit loading, and the writer's exact output.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "imageio/image_io.h"
#include "imageio_test_util.h"

namespace kivor {
namespace {

using test::Bytes;
using test::bytes_of;
using test::concat;

// One header and its expected outcome. Rows that expect kFail stop after expected, so the
// remaining fields take their zero defaults and are not compared.
struct HeaderCase {
  const char* what;
  const char* header;
  // The test appends this many zero bytes. For accepted rows it is normally width x height x
  // channels x bytes per sample: P6 2 2 1023 needs 2 x 2 x 3 x 2 = 24. The largest-width row can
  // give 0 and still expect kOk because 8-bit samples are not read along with the header.
  size_t sample_bytes;  // bytes of samples that follow the header
  int expected;
  // bit_depth is the number of bits maxval needs, but at least 8: maxval 1 gives 8, 256 gives 9,
  // 1023 gives 10 and 4095 gives 12.
  uint32_t width = 0, height = 0, channels = 0, bit_depth = 0, maxval = 0;
};

// The two PAM numbers beyond 32 bits are chosen so that truncation would go unnoticed: 4294967299
// is 2^32 + 3 and would become width 3, 4294967297 would become depth 1. Both would then fit the 6
// sample bytes that follow, so only a check made on the full value can reject them.
constexpr HeaderCase kHeaderCases[] = {
    {"plain P5", "P5 3 2 255\n", 6, kOk, 3, 2, 1, 8, 255},
    {"comment after the magic", "P5#made by hand\n3 2 255\n", 6, kOk, 3, 2, 1, 8, 255},
    {"comment between height and maxval", "P5\n3 2\n# a comment\n255\n", 6, kOk, 3, 2, 1, 8, 255},
    {"tabs and carriage returns", "P6\t3\r\n2\r\n255\n", 18, kOk, 3, 2, 3, 8, 255},
    {"maxval below 255 keeps depth 8", "P5 3 2 100\n", 6, kOk, 3, 2, 1, 8, 100},
    {"maxval 1 keeps depth 8", "P5 3 2 1\n", 6, kOk, 3, 2, 1, 8, 1},
    {"P6 maxval 65535", "P6 2 2 65535\n", 24, kOk, 2, 2, 3, 16, 65535},
    {"P6 maxval 1023", "P6 2 2 1023\n", 24, kOk, 2, 2, 3, 10, 1023},
    {"maxval 256 is 9 bits", "P5 2 1 256\n", 4, kOk, 2, 1, 1, 9, 256},
    {"largest width", "P5 16777216 1 255\n", 0, kOk, 16777216, 1, 1, 8, 255},
    {"comment at the end without a line feed", "P5 3 2 # no line feed", 0, kFail},
    {"width above 2^24", "P5 16777217 1 255\n", 0, kFail},
    {"height above 2^24", "P5 1 16777217 255\n", 0, kFail},
    {"number above 10^9", "P5 10000000000 1 255\n", 0, kFail},
    {"number just above 10^9", "P5 1000000001 1 255\n", 0, kFail},
    {"width 0", "P5 0 2 255\n", 0, kFail},
    {"maxval 0", "P5 3 2 0\n", 6, kFail},
    {"maxval 65536", "P5 3 2 65536\n", 12, kFail},
    {"letter instead of a number", "P5 3 x 255\n", 6, kFail},
    {"missing maxval", "P5 3 2", 0, kFail},
    {"16-bit samples cut short", "P5 3 2 65535\n", 11, kFail},
    {"unknown magic", "P4 3 2 255\n", 6, kFail},
    {"one byte", "P", 0, kFail},
    {"empty file", "", 0, kFail},
    {"PAM gray", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", 6, kOk, 3, 2, 1, 8, 255},
    {"PAM tuple type never decides channels",
     "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", 12, kOk, 3, 2, 2,
     8, 255},
    {"PAM comments, unknown tokens, any order",
     "P7\n# comment WIDTH 9\nHEIGHT 2 FOO DEPTH 4\n WIDTH +3 MAXVAL 4095\nENDHDR\n", 48, kOk, 3,
     2, 4, 12, 4095},
    {"PAM later keyword wins", "P7 WIDTH 5 WIDTH 3 HEIGHT 2 DEPTH 3 MAXVAL 255 ENDHDR\n", 18, kOk,
     3, 2, 3, 8, 255},
    {"PAM without DEPTH", "P7\nWIDTH 3\nHEIGHT 2\nMAXVAL 255\nENDHDR\n", 6, kFail},
    {"PAM DEPTH 5", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n", 30, kFail},
    {"PAM ENDHDR then carriage return",
     "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\r\n", 6, kFail},
    {"PAM ENDHDR at the end of the file", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR", 0,
     kFail},
    {"PAM no ENDHDR", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", 0, kFail},
    {"PAM keywords are upper case", "P7\nwidth 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", 6,
     kFail},
    {"PAM keyword without a number", "P7\nWIDTH x\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", 6,
     kFail},
    {"PAM negative width", "P7\nWIDTH -3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", 6, kFail},
    {"PAM width beyond 32 bits does not wrap",
     "P7\nWIDTH 4294967299\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n", 6, kFail},
    {"PAM depth that wraps to 1 in 32 bits",
     "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4294967297\nMAXVAL 255\nENDHDR\n", 6, kFail},
    {"PAM TUPLTYPE at the end of the file", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 1\nTUPLTYPE", 0, kFail},
};

// Runs every table row through one path, rewriting the file each time, and checks that a
// successful or failed read leaves nothing open.
TEST(PnmReader, HeaderRulesAndRejections) {
  test::TempDir dir;
  const std::string path = dir.file("in.pnm");
  // Counted before the first read and compared after the last, so a descriptor lost on any row,
  // accepted or rejected, shows up as a difference at the end.
  const size_t fds = test::open_fd_count();
  for (const HeaderCase& c : kHeaderCases) {
    test::write_file(path, concat(bytes_of(c.header), Bytes(c.sample_bytes, 0)));
    Image img;
    ASSERT_EQ(read_image(path.c_str(), 1, &img), c.expected) << c.what;
    if (c.expected != kOk) {
      // A failed read must leave the image at width 0. The row ends here without a release_image
      // call, so the failed read itself has to have closed the file for the final descriptor count
      // to match.
      EXPECT_EQ(img.width, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(img.width, c.width) << c.what;
    EXPECT_EQ(img.height, c.height) << c.what;
    EXPECT_EQ(img.channels, c.channels) << c.what;
    EXPECT_EQ(img.bit_depth, c.bit_depth) << c.what;
    EXPECT_EQ(img.maxval, c.maxval) << c.what;
    // Only images of depth 8 are streamed from the open file. Deeper ones are loaded whole by
    // read_image, which is why the 16-bit row with 11 of its 12 sample bytes fails at once.
    EXPECT_EQ(img.streamed(), c.bit_depth == 8) << c.what;
    // Rows are packed without padding, and any depth above 8 takes two bytes per sample: P6 with
    // width 2 and maxval 1023 has a stride of 2 x 3 x 2 = 12.
    EXPECT_EQ(img.row_stride, uint64_t(c.width) * c.channels * (c.bit_depth == 8 ? 1 : 2));
    if (img.streamed()) {
      // Samples start right after the header, so its length is the offset: "P5 3 2 255\n" is 11
      // bytes long and row 0 begins at byte 11.
      EXPECT_EQ(img.first_row_offset, std::strlen(c.header)) << c.what;
      EXPECT_TRUE(img.source.is_open()) << c.what;
    } else {
      // Once the wide samples are in memory the file is no longer needed, so the source is already
      // closed when read_image returns.
      EXPECT_FALSE(img.source.is_open()) << c.what;
    }
    // Releasing must both end streaming and drop the pixel buffer, whichever way the image was
    // loaded.
    release_image(&img);
    EXPECT_FALSE(img.streamed());
    EXPECT_EQ(img.pixels.data(), nullptr);
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(PnmReader, EightBitRowsAreReadOnlyWhenAsked) {
  test::TempDir dir;
  const std::string path = dir.file("in.pgm");
  // The byte after maxval is the single separator: the next '\n' is a sample.
  test::write_file(path, concat(bytes_of("P5 3 2 255\n"), {'\n', 2, 3, 4, 5, 6}));
  Image img;
  ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk);
  ASSERT_TRUE(img.streamed());
  EXPECT_EQ(img.rows_read, 0u);
  EXPECT_EQ(img.ring_rows, 2u);  // the whole image fits: exactly its rows
  // The second argument is the total number of rows wanted since the start of the image, not a
  // number of further rows: 1 reads row 0, and the later 99 stops at row 2.
  ASSERT_EQ(read_rows_sequential(&img, 1), kOk);
  EXPECT_EQ(img.rows_read, 1u);
  // The first sample is the line feed byte, value 10. Skipping all white space after maxval would
  // lose it and shift the whole image by one sample.
  EXPECT_EQ(Bytes(img.row_pointer(0), img.row_pointer(0) + 3), (Bytes{10, 2, 3}));
  ASSERT_EQ(read_rows_sequential(&img, 99), kOk);  // clamped to the height
  EXPECT_EQ(img.rows_read, 2u);
  EXPECT_EQ(Bytes(img.row_pointer(1), img.row_pointer(1) + 3), (Bytes{4, 5, 6}));
  release_image(&img);
}

TEST(PnmReader, WideSamplesAreHeldLittleEndian) {
  test::TempDir dir;
  const std::string path = dir.file("in.ppm");
  // The file stores the high byte first, so 0x12 0x34 is the value 0x1234, held in memory as 0x34
  // 0x12.
  test::write_file(path, concat(bytes_of("P6 1 1 65535\n"), {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}));
  Image img;
  ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk);
  EXPECT_EQ(test::image_samples(img), (Bytes{0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00}));
}

// A sample above 2^depth - 1 must survive coding: the image takes depth 16.
TEST(PnmReader, SampleAboveMaxvalWidensToSixteenBits) {
  struct Case { uint16_t sample; uint32_t depth; };
  // Maxval 1000 needs 10 bits, which hold values up to 1023. Sample 1023 therefore exceeds maxval
  // yet keeps depth 10, while 1024 is the first that forces 16. In each case maxval itself stays
  // 1000.
  for (Case c : {Case{1023, 10}, Case{1024, 16}, Case{65535, 16}}) {
    test::TempDir dir;
    const std::string path = dir.file("in.pgm");
    test::write_file(path, concat(bytes_of("P5 2 1 1000\n"),
                                  {0, 5, uint8_t(c.sample >> 8), uint8_t(c.sample)}));
    Image img;
    ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk);
    EXPECT_EQ(img.bit_depth, c.depth) << c.sample;
    EXPECT_EQ(img.maxval, 1000u);
    EXPECT_EQ(test::wide_values(test::image_samples(img)), (std::vector<uint16_t>{5, c.sample}));
  }
}

TEST(RowRing, SizeFollowsTilesInFlightOrTheImage) {
  // The expected sizes follow from 128-pixel tile columns and 256-row strips: strips = ceil(16 x
  // hint / columns), rows = 256 x strips + 256, limited to the image height. Width 300 has 3
  // columns, so hint 1 gives ceil(16 / 3) = 6 strips and 1792 rows. A height of 1100 is below that
  // and is used as it is, while 1793 is just above and keeps 1792.
  struct Case { uint32_t width, height, hint, rows; };
  constexpr Case kCases[] = {
      {128, 100000, 1, 256 * 16 + 256},   // one tile column: 16 strips in flight
      {2048, 100000, 1, 512},             // 16 columns: one strip in flight
      {2049, 100000, 1, 512},             // 17 columns
      {300, 100000, 0, 256 * 6 + 256},    // hint 0 counts as 1
      {300, 100000, 8, 256 * 43 + 256},   // ceil(128 / 3) = 43
      {16777216, 100000, 128, 512},
      {300, 1100, 1, 1100},               // holds every row: exactly the image
      {300, 1792, 1, 1792},
      {300, 1793, 1, 1792},
      {1, 1, 64, 1},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(row_ring_rows(c.width, c.height, c.hint), c.rows)
        << c.width << "x" << c.height << " hint " << c.hint;
}

// A 2048 x 1200 P5 with a 512-row ring: rows wrap around the ring.
class StreamedPnm : public ::testing::Test {
 protected:
  // 2048 pixels make 16 tile columns, so hint 1 gives the smallest ring, 512 rows. A height of
  // 1200 passes the ring's end twice and finishes partway through it.
  static constexpr uint32_t kWidth = 2048, kHeight = 1200;
  // Computes a sample from its position, so expected rows need no stored copy. The cast keeps the
  // low 8 bits: x = 300, y = 10 gives 2100 + 130 + 370 = 2600, stored as 40.
  static uint8_t sample(uint32_t x, uint32_t y) { return uint8_t(x * 7 + y * 13 + (x >> 3) * y); }

  void SetUp() override {
    path_ = dir_.file("big.pgm");
    Bytes b = bytes_of("P5\n# streamed\n2048 1200\n255\n");
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) b.push_back(sample(x, y));
    test::write_file(path_, b);
  }
  // Row y must still be held by the ring when this is called. It stops at the first wrong sample,
  // so a bad row gives one message instead of up to 2048.
  void expect_row(const Image& img, uint32_t y) {
    const uint8_t* p = img.row_pointer(y);
    for (uint32_t x = 0; x < kWidth; ++x)
      if (p[x] != sample(x, y)) {
        ADD_FAILURE() << "row " << y << " column " << x;
        return;
      }
  }
  test::TempDir dir_;
  std::string path_;
};

TEST_F(StreamedPnm, SequentialReadsWrapAroundTheRing) {
  Image img;
  ASSERT_EQ(read_image(path_.c_str(), 1, &img), kOk);
  ASSERT_EQ(img.ring_rows, 512u);
  // No step is longer than 256 rows, so a single call never asks for more than the ring holds. The
  // stop at 300 makes the next read begin in the middle of a strip.
  for (uint32_t up_to : {128u, 256u, 300u, 512u, 768u, 1024u, 1200u}) {
    ASSERT_EQ(read_rows_sequential(&img, up_to), kOk) << up_to;
    EXPECT_EQ(img.rows_read, up_to);
    // Only the latest 512 rows can still be checked, as older ones have been overwritten: after
    // reading up to 768, rows 256 to 767 remain.
    const uint32_t first = up_to > 512 ? up_to - 512 : 0;
    for (uint32_t y = first; y < up_to; ++y) expect_row(img, y);
  }
  // With all rows already read, asking for more is a successful call that changes nothing.
  EXPECT_EQ(read_rows_sequential(&img, 5000), kOk);
  EXPECT_EQ(img.rows_read, kHeight);
}

TEST_F(StreamedPnm, PositionalReadsFromSeveralThreads) {
  Image img;
  ASSERT_EQ(read_image(path_.c_str(), 4, &img), kOk);
  // Hint 4 gives ceil(64 / 16) = 4 strips, or 1280 rows, which the height limits to 1200. Every
  // row then has its own place, so the threads can write anywhere in the image without overwriting
  // each other.
  ASSERT_EQ(img.ring_rows, kHeight);
  // Uneven pieces, each read by its own thread, in reverse order of start.
  const uint32_t cuts[] = {0, 1, 128, 383, 640, 1199, 1200};
  std::vector<std::thread> threads;
  // Starts as kFail so that a result nobody stored counts as a failure. Each thread writes only
  // its own element, so no lock is needed.
  std::vector<int> results(6, kFail);
  for (int i = 5; i >= 0; --i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop variable changes while threads run. Each
      // piece covers rows cuts[i] up to but not including cuts[i + 1], so the destinations do not
      // overlap.
      results[i] = read_rows_at(img, cuts[i], cuts[i + 1] - cuts[i], img.row_pointer(cuts[i]));
    });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, kOk);
  for (uint32_t y = 0; y < kHeight; ++y) expect_row(img, y);
  // Rows 1100 to 1200 would be needed, but the last row is 1199, so the whole request is refused.
  EXPECT_EQ(read_rows_at(img, 1100, 101, img.row_pointer(1100)), kFail);  // beyond the height
}

TEST(PnmReader, TruncatedEightBitFileFailsWhenTheRowsAreRead) {
  test::TempDir dir;
  const std::string path = dir.file("short.pgm");
  // Rows 0 and 1 are complete with 8 bytes, and row 2 has only 2 of its 4. The missing bytes
  // therefore go unnoticed when the header is read and matter only once row 2 is wanted.
  test::write_file(path, concat(bytes_of("P5 4 3 255\n"), Bytes(10, 1)));  // 12 needed
  Image img;
  ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk);
  EXPECT_EQ(read_rows_sequential(&img, 2), kOk);
  EXPECT_EQ(read_rows_sequential(&img, 3), kFail);
  // A failed sequential read does not spoil the image: complete rows can still be read by
  // position.
  EXPECT_EQ(read_rows_at(img, 0, 2, img.row_pointer(0)), kOk);
  EXPECT_EQ(read_rows_at(img, 2, 1, img.row_pointer(2)), kFail);
}

TEST(PnmReader, MissingFileFails) {
  Image img;
  EXPECT_EQ(read_image("/nonexistent/kivor/in.pgm", 1, &img), kFail);
}

TEST(OutputFormat, ChosenByTheLastFourCharacters) {
  // The match ignores case and looks only at the end of the name, so "x.png.pgm" is PNM. A name
  // shorter than four characters, such as "png", or with any other ending also falls back to PNM.
  struct Case { const char* name; OutputFormat format; };
  constexpr Case kCases[] = {
      {"a.png", OutputFormat::kPng},  {"A.PNG", OutputFormat::kPng},
      {".pNg", OutputFormat::kPng},   {"x.Bmp", OutputFormat::kBmp},
      {"x.pgm", OutputFormat::kPnm},  {"x.pam", OutputFormat::kPnm},
      {"png", OutputFormat::kPnm},    {"x.png.pgm", OutputFormat::kPnm},
      {"x.pngx", OutputFormat::kPnm}, {"", OutputFormat::kPnm},
      {"/dev/null", OutputFormat::kPnm},
  };
  for (const Case& c : kCases) EXPECT_EQ(output_format_for_name(c.name), c.format) << c.name;
}

struct WriterCase {
  const char* what;
  const char* name;
  uint32_t width, height, channels, bit_depth, maxval;
  const char* header;
};

// The channel count alone picks the PNM form, whatever the file name says: 1 gives P5, 3 gives P6,
// 2 and 4 give P7 with a matching tuple type.
constexpr WriterCase kWriterCases[] = {
    {"gray keeps its maxval", "a.pgm", 3, 2, 1, 8, 100, "P5\n3 2\n100\n"},
    {"a .pgm name with 3 channels holds a P6", "a.pgm", 2, 1, 3, 8, 255, "P6\n2 1\n255\n"},
    {"gray+alpha", "a.ppm", 1, 2, 2, 12, 4095,
     "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 4095\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"},
    {"RGBA", "a", 2, 1, 4, 16, 65535,
     "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"},
};

TEST(PnmWriter, HeadersAndSamplesByteForByte) {
  test::TempDir dir;
  for (const WriterCase& c : kWriterCases) {
    const std::string path = dir.file(c.name);
    const uint32_t bps = c.bit_depth > 8 ? 2 : 1;
    Bytes samples(size_t(c.width) * c.height * c.channels * bps);
    // The pattern ignores maxval, so some samples exceed it: the gray case has maxval 100 but its
    // fourth sample is 3 x 37 + 1 = 112. The writer is expected to store such values unchanged.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 37 + 1);
    Bytes expected = bytes_of(c.header);
    // The inner loop walks each sample from its last byte to its first, turning the little-endian
    // input into file order. With one byte per sample it copies the byte as it is.
    for (size_t i = 0; i < samples.size(); i += bps)
      for (uint32_t k = bps; k-- > 0;) expected.push_back(samples[i + k]);  // big-endian
    ASSERT_EQ(test::write_through_writer(path, c.width, c.height, c.channels, c.bit_depth,
                                         c.maxval, samples),
              kOk)
        << c.what;
    EXPECT_EQ(test::read_file(path), expected) << c.what;
  }
}

TEST(PnmWriter, WideRowsAreExchangedInPlace) {
  test::TempDir dir;
  ImageWriter* w = nullptr;
  ASSERT_EQ(open_image_writer(&w, dir.file("a.pgm").c_str(), 2, 1, 1, 16, 65535, 0), kOk);
  Bytes row{0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(write_image_rows(w, row.data(), 1), kOk);
  // The writer swaps bytes in the caller's own buffer, so after the call the row no longer holds
  // little-endian samples and must not be used as such.
  EXPECT_EQ(row, (Bytes{0x02, 0x01, 0x04, 0x03}));
  EXPECT_EQ(close_image_writer(w), kOk);
}

// A maxval below 256 means one byte per sample in PNM, even for an image
// whose bit depth is higher: the file is a valid PNM with the same values.
TEST(PnmWriter, WideSamplesOfASmallMaxvalAreWrittenInOneByte) {
  test::TempDir dir;
  ImageWriter* w = nullptr;
  ASSERT_EQ(open_image_writer(&w, dir.file("a.pgm").c_str(), 3, 1, 1, 12, 200, 0), kOk);
  Bytes row{0x07, 0x00, 0xC8, 0x00, 0x00, 0x00};  // 7, 200, 0 little-endian
  ASSERT_EQ(write_image_rows(w, row.data(), 1), kOk);
  ASSERT_EQ(close_image_writer(w), kOk);
  const Bytes file = test::read_file(dir.file("a.pgm"));
  const std::string head = "P5\n3 1\n200\n";
  // Three samples take 3 bytes, not 6: maxval 200 decides the size in the file, although the rows
  // passed in hold two bytes per sample for depth 12.
  ASSERT_EQ(file.size(), head.size() + 3);
  EXPECT_EQ(std::string(file.begin(), file.begin() + head.size()), head);
  EXPECT_EQ(Bytes(file.begin() + head.size(), file.end()), (Bytes{7, 200, 0}));
  Image back;
  ASSERT_EQ(read_image(dir.file("a.pgm").c_str(), 1, &back), kOk);
  EXPECT_EQ(back.maxval, 200u);
}

TEST(ImageWriter, RowCountMustMatchTheHeight) {
  test::TempDir dir;
  for (const char* name : {"a.pgm", "a.png", "a.bmp"}) {
    ImageWriter* w = nullptr;
    ASSERT_EQ(open_image_writer(&w, dir.file(name).c_str(), 4, 3, 1, 8, 255, 0), kOk) << name;
    // Holds four rows of 4 bytes, so even the call that asks for one row too many has real data
    // behind it.
    Bytes rows(4 * 4, 9);
    EXPECT_EQ(write_image_rows(w, rows.data(), 4), kFail) << name;  // more than the height
    // The refused call must not have counted any rows, otherwise these two would no longer fit in
    // the height of 3.
    EXPECT_EQ(write_image_rows(w, rows.data(), 2), kOk) << name;
    EXPECT_EQ(close_image_writer(w), kFail) << name;  // one row missing
  }
}

TEST(ImageWriter, OpenFailuresLeaveNoWriter) {
  test::TempDir dir;
  // Starts as a non-null value that is never dereferenced, so the null check below proves that a
  // failed open overwrites the pointer.
  ImageWriter* w = reinterpret_cast<ImageWriter*>(1);
  EXPECT_EQ(open_image_writer(&w, "/nonexistent/kivor/a.pgm", 4, 3, 1, 8, 255, 0), kFail);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(open_image_writer(&w, "/nonexistent/kivor/a.png", 4, 3, 1, 8, 255, 0), kFail);
  EXPECT_EQ(open_image_writer(&w, dir.file("a.png").c_str(), 4, 3, 1, 8, 255, 10), kFail);
  EXPECT_EQ(open_image_writer(&w, dir.file("a.pgm").c_str(), 0, 3, 1, 8, 255, 0), kFail);
  EXPECT_EQ(open_image_writer(&w, dir.file("a.pgm").c_str(), 4, 3, 5, 8, 255, 0), kFail);
  // Closing a null writer succeeds, so cleanup code may call it after a failed open.
  EXPECT_EQ(close_image_writer(nullptr), kOk);
}

// Files written by an independent PNM writer: read and written back unchanged.
TEST(PnmWriter, FixturesComeBackByteForByte) {
  test::TempDir dir;
  const std::string fixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures/imageio/";
  for (const char* name : {"flat-c1-d8-1x1.pgm", "flat-c3-d8-1x1.ppm", "flat-c4-d16-1x1.pam",
                           "noise-c2-d8-3x300.pam", "noise-c3-d12-64x40.ppm",
                           "smooth-c1-d16-130x70.pgm"}) {
    const std::string in = fixtures + name;
    Image img;
    ASSERT_EQ(read_image(in.c_str(), 1, &img), kOk) << name;
    const std::string out = dir.file(name);
    ASSERT_EQ(test::write_through_writer(out, img.width, img.height, img.channels, img.bit_depth,
                                         img.maxval, test::image_samples(img)),
              kOk)
        << name;
    // Compares whole files, so the header must match too, not just the samples. A new fixture has
    // to use the writer's own header layout, without comments or other spacing.
    EXPECT_EQ(test::read_file(out), test::read_file(in)) << name;
  }
}

}  // namespace
}  // namespace kivor
