// Console lines byte for byte, with colour and terminal pieces on and off:
// sizes, the name column, batch lines, detailed and info blocks, failure
// lines, usage errors and totals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/report.h"

namespace kivor {
namespace {

// Feeds fixed names, sizes and times to the report formatters and compares the strings that come
// back with literals. Four sets of stream pieces stand for different consoles, and small helpers
// hide the char buffers that the formatters write into. The block and line formatters append to a
// TextOut, and the text() helper gives each call a new one, so one expectation can't leak into the
// next. Several tests change one report between expectations, so the order of statements inside
// them matters.
const StreamPieces kPlain = make_pieces(false, false, false, false);
const StreamPieces kColour = make_pieces(true, true, true, true);
const StreamPieces kNoColour = make_pieces(true, false, true, false);  // NO_COLOR, no glyph terminal
// Colour and symbols vary separately: with this set the lines carry colour codes but keep "OK" and
// "->", while kNoColour has the arrow and square without any codes.
const StreamPieces kAsciiColour = make_pieces(true, true, false, false);  // not a UTF-8 locale

std::string size_text(double v) {
  char b[kSizeTextCapacity];
  format_size(v, b);
  return b;
}

// The default ellipsis is one character of three UTF-8 bytes, so a cut name can hold more bytes
// than its width in columns.
std::string fitted(const char* name, int width, const char* ellipsis = "\xe2\x80\xa6") {
  char b[kNameCapacity];
  fit_name(name, width, ellipsis, b);
  return b;
}

// Without a newline, find returns npos, npos + 1 wraps to 0, and the result is empty rather than
// the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n') + 1); }

// Runs one formatter on a new buffer and fails the test if the text was cut, so an expected string
// can't match by accident of truncation. The result is built from len, not up to a terminator.
template <typename F>
std::string text(F fill) {
  TextOut t;
  fill(&t);
  EXPECT_FALSE(t.truncated);
  return std::string(t.buf, t.len);
}

// The unit is picked before rounding: 999999 is still below a million, so it prints as 1000.00 KB
// and not 1.00 MB. GB is the largest unit, which is why 2.5e12 gives 2500.00 GB. Below 1000 there
// are no decimals, and a negative size stays in bytes.
TEST(SizeText, DecimalUnits) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{-1, "-1 B"},          {0, "0 B"},           {999, "999 B"},
               {999.4, "999 B"},      {1000, "1.00 KB"},    {999994, "999.99 KB"},
               {999999, "1000.00 KB"}, {1500000, "1.50 MB"}, {1e9, "1.00 GB"},
               {2.5e12, "2500.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.v), c.text) << c.v;
}

TEST(ChannelNames, OneToFourAndAnyOther) {
  EXPECT_STREQ(channel_name(1), "gray");
  EXPECT_STREQ(channel_name(2), "gray+alpha");
  EXPECT_STREQ(channel_name(3), "RGB");
  EXPECT_STREQ(channel_name(4), "RGBA");
  // Counts outside 1 to 4 fall through to the four-channel name instead of failing.
  EXPECT_STREQ(channel_name(0), "RGBA");
  EXPECT_STREQ(channel_name(200), "RGBA");
}

TEST(NameColumn, CutsWholeCharactersAndPads) {
  // The name has 40 characters, so 11 are kept and the ellipsis takes the twelfth column. A name
  // of exactly the width, as two lines below, is left uncut.
  EXPECT_EQ(fitted("0123456789abcdefghijklmnopqrstuvwxyzABCD", 12), "0123456789a\xe2\x80\xa6");
  EXPECT_EQ(fitted("0123456789abcdefghijklmnopqrstuvwxyzABCD", 12, "~"), "0123456789a~");
  EXPECT_EQ(fitted("short.png", 12), "short.png   ");
  EXPECT_EQ(fitted("exactly12.ab", 12), "exactly12.ab");
  EXPECT_EQ(fitted("", 3), "   ");
  // Twelve two-byte letters fit; thirteen keep eleven and the ellipsis.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "\xc3\xa9";
  EXPECT_EQ(fitted(twelve.c_str(), 12), twelve);
  // Eleven letters of two bytes each make the 22 bytes kept here.
  EXPECT_EQ(fitted((twelve + "\xc3\xa9").c_str(), 12), twelve.substr(0, 22) + "\xe2\x80\xa6");
  // Three- and four-byte characters are counted once and never split.
  EXPECT_EQ(fitted("\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80x.png", 4),
            "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80\xe2\x80\xa6");
  // Padding follows characters, not bytes: the name is 6 bytes but 3 characters, so width 4 still
  // gets one space.
  EXPECT_EQ(fitted("\xf0\x9f\x98\x80.b", 4), "\xf0\x9f\x98\x80.b ");
}

TEST(NameColumn, StrayContinuationBytesStayInsideTheBuffer) {
  // Continuation bytes count as no characters, so a name can be very long in
  // bytes yet short in characters. A "character" too long for the buffer is
  // left out whole rather than cut.
  std::string name = "ab";
  name += std::string(5000, '\x80');
  // The 5000 stray bytes belong to the "b" before them, so the name counts as two characters and
  // needs no ellipsis. That oversized "b" is dropped, and 39 spaces fill the column after "a".
  EXPECT_EQ(fitted(name.c_str(), 40), "a" + std::string(39, ' '));
}

TEST(NameColumn, ControlBytesAreEscapedAndCountedEscaped) {
  // ESC, newline and tab each print as four characters.
  EXPECT_EQ(fitted("a\x1b[2Jb", 12), "a\\x1b[2Jb   ");
  EXPECT_EQ(fitted("a\nb\tc.png", 16), "a\\x0ab\\x09c.png ");
  EXPECT_EQ(fitted("\x7f", 4), "\\x7f");
  // 13 printed characters in 12: the escape is kept whole or left out whole.
  EXPECT_EQ(fitted("abcdefg\x1b" "xy", 12, "~"), "abcdefg\\x1b~");
  EXPECT_EQ(fitted("abcdefgh\x1b" "x", 12, "~"), "abcdefgh~   ");
  EXPECT_EQ(fitted("\x1b\x1b\x1b\x1b", 12, "~"), "\\x1b\\x1b~   ");
  // Continuation bytes after an escape are their own stray characters.
  EXPECT_EQ(fitted("\xc3\x1b\xa9", 6), "\xc3\\x1b\xa9 ");
  // Many control bytes stay inside the buffer.
  const std::string hostile(3000, '\x01');
  // Nine escapes fill 36 of the 39 columns left beside the "~"; a tenth would need 40, so three
  // spaces follow the mark.
  const std::string fit = fitted(hostile.c_str(), 40, "~");
  EXPECT_EQ(fit.size(), 40u);
  EXPECT_EQ(fit.substr(0, 8), "\\x01\\x01");
  EXPECT_EQ(fit.substr(36), "~   ");
}

// With a usable window the name gets columns - 66, held between 12 and 40, and the rule gets
// columns - 2, at most 96. So 79 columns give 13 and 77. Without a terminal, or below 21 columns,
// both fall back to the values for 80 columns. The 66 matches the plain encode line in the batch
// test, which is 80 columns wide with a 14-column name.
TEST(WindowWidths, NameColumnAndRule) {
  const struct {
    bool vt;
    int columns;
    int name_width;
    int rule;
  } cases[] = {
      {false, 200, 14, 78}, {true, -1, 14, 78},  {true, 20, 14, 78}, {true, 21, 12, 19},
      {true, 22, 12, 20},   {true, 78, 12, 76},  {true, 79, 13, 77}, {true, 80, 14, 78},
      {true, 105, 39, 96},  {true, 106, 40, 96}, {true, 300, 40, 96},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_name_width(c.vt, c.columns), c.name_width) << c.vt << " " << c.columns;
    EXPECT_EQ(rule_length(c.vt, c.columns), c.rule) << c.vt << " " << c.columns;
  }
}

// The numbers are chosen to give round results: raw is 6220800 bytes, so 2488320 compressed is
// exactly 40%, the saving is 3732480 bytes, and 0.25 s gives 24.88 MB/s, printed as 24.9.
DoneReport encode_report() {
  DoneReport r;
  r.command = Command::kEncode;
  r.input = "photos/holiday/sunset-over-the-bay-in-august-2026.png";
  r.output = "photos/holiday/sunset-over-the-bay-in-august-2026.kivor";
  r.width = 1920;
  r.height = 1080;
  r.channels = 3;
  r.bit_depth = 8;
  r.level = 2;
  r.raw = 1920.0 * 1080 * 3;
  r.compressed = 2488320;
  r.seconds = 0.25;
  return r;
}

TEST(BatchLine, PlainAndColoured) {
  const DoneReport r = encode_report();
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kPlain, r, 14); }),
            " OK sunset-over-t~   40.00%     6.22 MB -> 2.49 MB        0.250 s      24.9 MB/s\n");
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kColour, r, 12); }),
            " \x1b[92m\xe2\x9c\x93\x1b[0m sunset-over\xe2\x80\xa6  \x1b[1m 40.00%\x1b[0m     6.22 MB "
            "\x1b[2m\xe2\x86\x92\x1b[0m 2.49 MB        0.250 s  \x1b[96m    24.9 MB/s\x1b[0m\n");
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kNoColour, r, 12); }),
            " \xe2\x96\xa0 sunset-over\xe2\x80\xa6   40.00%     6.22 MB \xe2\x86\x92 2.49 MB    "
            "    0.250 s      24.9 MB/s\n");
  DoneReport test = r;
  test.command = Command::kTest;
  test.input = "b.kivor";
  // Zero seconds must print as 0.0 MB/s, not as the result of a division by zero.
  test.seconds = 0;
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kPlain, test, 14); }),
            " OK b.kivor          40.00%     2.49 MB     0.000 s       0.0 MB/s\n");
  DoneReport decode = test;
  decode.command = Command::kDecode;
  // A backslash ends the directory part too, as the slash does in the encode name. Decoding shows
  // compressed before raw, yet the ratio stays compressed over raw.
  decode.input = "dir\\c.kivor";
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kAsciiColour, decode, 14); }),
            " \x1b[92mOK\x1b[0m c.kivor         \x1b[1m 40.00%\x1b[0m     2.49 MB \x1b[2m->\x1b[0m "
            "6.22 MB        0.000 s  \x1b[96m     0.0 MB/s\x1b[0m\n");
}

TEST(DetailedBlock, EncodeTestAndNoSaving) {
  DoneReport r = encode_report();
  r.input = "a.png";
  r.output = "out/a.kivor";
  EXPECT_EQ(text([&](TextOut* t) { append_detailed_block(t, kPlain, r); }),
            " OK a.png -> out/a.kivor\n"
            "   image  1920 x 1080 | RGB | 8 bit | level -2\n"
            "   size   6.22 MB -> 2.49 MB | ratio 40.00% | saved 3.73 MB\n"
            "   time   0.250 s | 24.9 MB/s\n");
  EXPECT_EQ(text([&](TextOut* t) { append_detailed_block(t, kColour, r); }),
            " \x1b[92m\xe2\x9c\x93\x1b[0m \x1b[1ma.png\x1b[0m \x1b[2m\xe2\x86\x92\x1b[0m out/a.kivor\n"
            "   \x1b[2mimage\x1b[0m  1920 x 1080 \xc2\xb7 RGB \xc2\xb7 8 bit \xc2\xb7 level -2\n"
            "   \x1b[2msize \x1b[0m  6.22 MB \x1b[2m\xe2\x86\x92\x1b[0m \x1b[1m2.49 MB\x1b[0m \xc2\xb7"
            " ratio \x1b[1m\x1b[92m40.00%\x1b[0m \xc2\xb7 saved 3.73 MB\n"
            "   \x1b[2mtime \x1b[0m  0.250 s \xc2\xb7 \x1b[96m24.9 MB/s\x1b[0m\n");
  // One gray 16-bit pixel is 2 raw bytes, so 90 compressed bytes make a ratio of 4500% and the
  // "saved" part is left out. A test run names no output and prints "verified" instead.
  DoneReport tiny;
  tiny.command = Command::kTest;
  tiny.input = "one.kivor";
  tiny.width = tiny.height = tiny.channels = 1;
  tiny.bit_depth = 16;
  tiny.level = 5;
  tiny.raw = 2;
  tiny.compressed = 90;
  tiny.seconds = 0.001;
  EXPECT_EQ(text([&](TextOut* t) { append_detailed_block(t, kPlain, tiny); }),
            " OK one.kivor  verified\n"
            "   image  1 x 1 | gray | 16 bit | level -5\n"
            "   size   90 B -> 2 B | ratio 4500.00%\n"
            "   time   0.001 s | 0.0 MB/s\n");
  // An output whose size cannot be read is no saving.
  r.compressed = -1;
  EXPECT_EQ(text([&](TextOut* t) { append_detailed_block(t, kPlain, r); }).find("saved"),
            std::string::npos);
}

// Nine-bit samples take two bytes each, so the image size is 4294967295 x 2 x 2 channels x 2
// bytes, about 34.36 GB. This is beyond 32 bits and must not wrap.
TEST(InfoBlock, FieldsAndRatio) {
  kv_info h{};
  h.width = 4294967295u;  // unchecked by info, printed as stored
  h.height = 2;
  h.channels = 2;
  h.bit_depth = 9;
  h.level = 7;
  EXPECT_EQ(text([&](TextOut* t) { append_info_block(t, kPlain, "x.kivor", h, 1234); }),
            " x.kivor\n   image  4294967295 x 2 | gray+alpha | 9 bit | level -7\n"
            "   size   1.23 KB | image 34.36 GB | ratio 0.00%\n");
  // A zero width makes the raw size 0, and the ratio must then print as 0.00% instead of dividing
  // by it.
  h.width = 0;
  EXPECT_EQ(text([&](TextOut* t) { append_info_block(t, kColour, "x.kivor", h, 32); }),
            " \x1b[1mx.kivor\x1b[0m\n   \x1b[2mimage\x1b[0m  0 x 2 \xc2\xb7 gray+alpha \xc2\xb7 9 bit "
            "\xc2\xb7 level -7\n   \x1b[2msize \x1b[0m  32 B \xc2\xb7 image 0 B \xc2\xb7 ratio 0.00%\n");
}

TEST(ErrorLines, FailureAndUsage) {
  EXPECT_EQ(text([](TextOut* t) { append_failure_line(t, kPlain, "a b.png", "cannot read"); }),
            "error: a b.png: cannot read\n");
  EXPECT_EQ(text([](TextOut* t) { append_failure_line(t, kColour, "a.png", "cannot read"); }),
            " \x1b[91m\xe2\x9c\x97\x1b[0m \x1b[1ma.png\x1b[0m: \x1b[91mcannot read\x1b[0m\n");
  EXPECT_EQ(text([](TextOut* t) { append_failure_line(t, kNoColour, "a.png", "m"); }),
            " \xe2\x96\xa0 a.png: m\n");
  // Colour alone doesn't select the symbol form: without the Unicode pieces the line falls back to
  // the uncoloured "error:" wording.
  EXPECT_EQ(text([](TextOut* t) { append_failure_line(t, kAsciiColour, "a.png", "m"); }),
            "error: a.png: m\n");
  EXPECT_EQ(text([](TextOut* t) { append_usage_error(t, kColour, "no input file"); }),
            "\x1b[91merror:\x1b[0m no input file\n(kivor_avx2 --help for the options)\n");
  EXPECT_EQ(text([](TextOut* t) { append_usage_error(t, kNoColour, "no input file"); }),
            "error: no input file\n(kivor_avx2 --help for the options)\n");
}

// Every place a name is printed shows the escaped form; nothing else changes.
TEST(EscapedNames, EveryLineThatPrintsAName) {
  const char* name = "dir/ev\x1b]0;owned\x07il\n\t.png";
  const std::string shown = "dir/ev\\x1b]0;owned\\x07il\\x0a\\x09.png";
  EXPECT_EQ(text([&](TextOut* t) { append_escaped_name(t, name); }), shown);
  // Bytes of 0x80 and above pass through, and a backslash isn't doubled, so a name that really
  // contains the text \x1b looks the same as one with an escaped ESC.
  EXPECT_EQ(text([&](TextOut* t) { append_escaped_name(t, "plain \xc3\xa9\\x"); }),
            "plain \xc3\xa9\\x");
  EXPECT_EQ(text([&](TextOut* t) { append_failure_line(t, kPlain, name, "cannot read"); }),
            "error: " + shown + ": cannot read\n");
  EXPECT_EQ(text([&](TextOut* t) { append_failure_line(t, kColour, name, "m"); }),
            " \x1b[91m\xe2\x9c\x97\x1b[0m \x1b[1m" + shown + "\x1b[0m: \x1b[91mm\x1b[0m\n");
  DoneReport r = encode_report();
  r.input = name;
  r.output = "out/\r.kivor";
  EXPECT_EQ(first_line(text([&](TextOut* t) { append_detailed_block(t, kPlain, r); })),
            " OK " + shown + " -> out/\\x0d.kivor\n");
  // The output is still set from the step before, but a test run must not print it.
  r.command = Command::kTest;
  EXPECT_EQ(first_line(text([&](TextOut* t) { append_detailed_block(t, kColour, r); })),
            " \x1b[92m\xe2\x9c\x93\x1b[0m \x1b[1m" + shown + "\x1b[0m  \x1b[92mverified\x1b[0m\n");
  r.input = "dir/\x1b\x1b.png";
  // The first 18 characters are the 4 of " OK " and the 14-column name: two escapes and ".png"
  // take 12, then two spaces.
  EXPECT_EQ(text([&](TextOut* t) { append_batch_line(t, kPlain, r, 14); }).substr(0, 18),
            " OK \\x1b\\x1b.png  ");
  kv_info h{};
  h.width = h.height = h.channels = 1;
  h.bit_depth = 8;
  EXPECT_EQ(text([&](TextOut* t) { append_info_block(t, kPlain, name, h, 40); })
                .substr(0, shown.size() + 2),
            " " + shown + "\n");
  // A usage message quotes the argument it refuses.
  EXPECT_EQ(text([](TextOut* t) { append_usage_error(t, kPlain, "unknown option -\x1b[2J"); }),
            "error: unknown option -\\x1b[2J\n(kivor_avx2 --help for the options)\n");
  // Not one control byte reaches the text besides the line ends and colours.
  for (const StreamPieces& p : {kPlain, kColour}) {
    std::string all = text([&](TextOut* t) {
      append_failure_line(t, p, name, "m");
      append_info_block(t, p, name, h, 40);
    });
    for (const char* colour : {p.reset, p.bold, p.dim, p.red, p.green, p.cyan}) {
      // Searching for an empty string succeeds at position 0 and erases nothing, so without this
      // skip the loop below would not end.
      if (*colour == '\0') continue;
      for (size_t at; (at = all.find(colour)) != std::string::npos;) all.erase(at, strlen(colour));
    }
    // The cast matters where char is signed: UTF-8 bytes would be negative there and wrongly count
    // as below 0x20. DEL lies above that range and needs its own check.
    for (char c : all) EXPECT_TRUE(c == '\n' || !(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) << all;
  }
}

TEST(Totals, AllDoneAndSomeFailed) {
  // The ratio is 1500000 / 6000000, and the speed comes from the raw size: 6 MB in 2 s is 3.0
  // MB/s, for decoding as well.
  RunTotals all{3, 3, 6000000, 1500000, 2};
  EXPECT_EQ(text([&](TextOut* t) { append_totals(t, kPlain, Command::kEncode, all, 78); }),
            " " + std::string(78, '-') +
                "\n total  3/3 files | 6.00 MB -> 1.50 MB | ratio 25.00% | 2.000 s | 3.0 MB/s\n");
  EXPECT_EQ(text([&](TextOut* t) { append_totals(t, kPlain, Command::kDecode, all, 5); }),
            " -----\n total  3/3 files | 1.50 MB -> 6.00 MB | ratio 25.00% | 2.000 s | 3.0 MB/s\n");
  RunTotals some{1, 2, 0, 0, 0};
  EXPECT_EQ(text([&](TextOut* t) { append_totals(t, kPlain, Command::kTest, some, 3); }),
            " ---\n total  1/2 files (1 failed) | 0 B | 0.000 s | 0.0 MB/s\n");
  // The rule length counts characters, so 2 gives two line glyphs of three bytes each. The count
  // turns red once a file has failed and is green when all are done.
  EXPECT_EQ(text([&](TextOut* t) { append_totals(t, kColour, Command::kTest, some, 2); }),
            " \x1b[2m\xe2\x94\x80\xe2\x94\x80\x1b[0m\n \x1b[1mtotal\x1b[0m  \x1b[91m1/2\x1b[0m "
            "files \x1b[91m(1 failed)\x1b[0m \xc2\xb7 0 B \xc2\xb7 0.000 s \xc2\xb7 \x1b[96m0.0 "
            "MB/s\x1b[0m\n");
  // A rule of length 0 still writes its colour codes and line end.
  EXPECT_EQ(text([&](TextOut* t) { append_totals(t, kColour, Command::kEncode, all, 0); }),
            " \x1b[2m\x1b[0m\n \x1b[1mtotal\x1b[0m  \x1b[92m3/3\x1b[0m files \xc2\xb7 6.00 MB "
            "\x1b[2m\xe2\x86\x92\x1b[0m \x1b[1m1.50 MB\x1b[0m \xc2\xb7 ratio \x1b[1m\x1b[92m25.00%"
            "\x1b[0m \xc2\xb7 2.000 s \xc2\xb7 \x1b[96m3.0 MB/s\x1b[0m\n");
}

// Uses TextOut directly because the text() helper would fail on truncation. The text stops at
// kTextCapacity - 1 bytes, its last byte replaced by a newline, and a later append must leave the
// length unchanged.
TEST(TextOut, LongTextIsCutNotOverrun) {
  TextOut t;
  const std::string big(kTextCapacity + 10, 'x');
  text_append(&t, big.c_str());
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.len, kTextCapacity - 1);
  EXPECT_EQ(t.buf[t.len - 1], '\n');  // the line still ends
  text_append(&t, "more");
  EXPECT_EQ(t.len, kTextCapacity - 1);
}

}  // namespace
}  // namespace kivor
