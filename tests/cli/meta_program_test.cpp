// Image metadata as a user meets it: the note of what an encode or decode
// does not keep, --meta keeping PNG chunks and BMP resolution through a
// round trip (also through pipes), the file without --meta byte-identical
// to one made without chunks, "info" on the items, and every damage of the
// section failing cleanly with its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/program_runner.h"
#include "cli/report.h"
#include "platform/bytes.h"
#include "support/png_chunks.h"

namespace kivor {
namespace {

using test::PngChunk;
using test::ProgramResult;
using test::read_file;
using test::write_file;

// 8 * 5 pixels of three bytes are 120 bytes, the image size that the info test expects as fixed
// text.
constexpr uint32_t kW = 8, kH = 5;

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// Built from iterators, so zero bytes inside the string survive. A literal holding zeros still
// needs its length given when the string is made.
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An 8-bit RGB PNG with the chunks before and after its image data.
std::string png_with(const std::vector<PngChunk>& before, const std::vector<PngChunk>& after = {}) {
  // The pixels depend only on the position, so every PNG made here holds the same image and files
  // coded from different chunk sets can be compared byte for byte.
  std::vector<uint8_t> rows(size_t{kW} * kH * 3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 + 11);
  return text_of(test::make_png_file(kW, kH, 8, 2, 3, rows, before, after));
}

// Every kept chunk, the texts and the time after the image data, and one
// chunk no .kivor file keeps.
std::string full_png() {
  std::vector<PngChunk> kept = test::every_kept_chunk();
  std::vector<PngChunk> before(kept.begin(), kept.end() - 3);
  // Placed between kept chunks, so that leaving it out must not disturb its neighbours. It is the
  // "1 other chunk" of the notes.
  before.insert(before.begin() + 1, PngChunk{"oFFs", {0, 0, 0, 1, 0, 0, 0, 2, 0}});
  return png_with(before, std::vector<PngChunk>(kept.end() - 3, kept.end()));
}

// The encode note and the decode note for PNM both give exactly this list, in this order.
const char kAllLost[] =
    "ICC profile, EXIF, XMP, 3 text chunks, resolution, colour space, significant bits, "
    "background colour, modification time";

// The remaining chunks keep their file order, so comparing two results also compares the order.
std::vector<PngChunk> ancillary_without(const std::string& png, const std::string& type) {
  std::vector<PngChunk> out;
  for (const PngChunk& c : test::ancillary_chunks(bytes_of(png)))
    if (c.type != type) out.push_back(c);
  return out;
}

using MetaProgramTest = test::ProgramFolderTest;

TEST_F(MetaProgramTest, EncodeNotesEveryLossAndWritesTheFileOfTheBarePixels) {
  write_file(at("bare.png"), png_with({}));
  write_file(at("a.png"), full_png());
  // The reference: the same pixels coded from a PNG without extra chunks.
  ProgramResult r = run({"encode", "-q", "bare.png"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string bare = read_file(at("bare.kivor"));

  r = run({"encode", "a.png", "-o", "plain.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  // The odd chunk stands behind the --meta hint, because --meta would not keep it; the next encode
  // shows it as the only loss left.
  EXPECT_EQ(r.err, std::string("note: a.png: not kept: ") + kAllLost +
                       " (use --meta to keep them); 1 other chunk\n");
  EXPECT_EQ(read_file(at("plain.kivor")), bare) << "without --meta: as if there were no chunks";
  // The output exists from the step before, so -f is needed to get as far as a note that -q could
  // hide.
  EXPECT_EQ(run({"encode", "-q", "-f", "a.png", "-o", "plain.kivor"}).err, "") << "-q";

  r = run({"encode", "--meta", "a.png", "-o", "m.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "note: a.png: not kept: 1 other chunk\n");
  const std::string m = read_file(at("m.kivor"));
  ASSERT_GT(m.size(), bare.size());
  EXPECT_EQ(m[5], 4);
  // With byte 5 taken out of both files, the first bare.size() bytes agree. So the metadata only
  // changes that byte and adds a section at the end, and the section starts where the plain file
  // would stop.
  EXPECT_EQ(m.substr(0, 5) + m.substr(6, bare.size() - 6), bare.substr(0, 5) + bare.substr(6))
      << "the same header, records and trailer";

  r = run({"encode", "--json", "-f", "a.png", "-o", "plain.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  // In JSON each loss is a note of its own, without the hint about --meta.
  EXPECT_NE(r.out.find("\"notes\":[\"not kept: ICC profile\",\"not kept: EXIF\",\"not kept: XMP\","
                       "\"not kept: 3 text chunks\",\"not kept: resolution\","
                       "\"not kept: colour space\",\"not kept: significant bits\","
                       "\"not kept: background colour\",\"not kept: modification time\","
                       "\"not kept: 1 other chunk\"],\"truncated\":false}"),
            std::string::npos)
      << r.out;
}

TEST_F(MetaProgramTest, NotesComeInInputOrderWithEscapedNames) {
  // The explicit length 3 is needed because a literal would otherwise end at its zero byte.
  const std::string png = png_with({{"tEXt", bytes_of(std::string("a\0b", 3))}});
  write_file(at("n1.png"), png);
  write_file(at("n2.png"), png_with({}));
  // The literal is split because "\x013" would be read as one hex escape. The control character
  // must come out as visible text in the note.
  write_file(at("n\x01" "3.png"), png);
  write_file(at("n4.png"), png);
  const std::string note = ": not kept: 1 text chunk (use --meta to keep them)\n";
  // With four jobs the files may finish in another order, yet the notes must follow the arguments.
  // n2.png loses nothing and gets no line. The second round needs -f, as the outputs are already
  // there.
  for (const char* jobs : {"1", "4"}) {
    const ProgramResult r =
        run({"encode", "-f", "-j", jobs, "n1.png", "n2.png", "n\x01" "3.png", "n4.png"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "note: n1.png" + note + "note: n\\x013.png" + note + "note: n4.png" + note)
        << "-j " << jobs;
  }
}

TEST_F(MetaProgramTest, MetaRoundTripGivesEveryChunkBackBeforeTheImageData) {
  const std::string a = full_png();
  write_file(at("a.png"), a);
  ASSERT_EQ(run({"encode", "-q", "--meta", "a.png", "-o", "m.kivor"}).exit_code, 0);
  ProgramResult r = run({"decode", "m.kivor", "-o", "back.png"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "") << "a PNG keeps every item";
  const std::string back = read_file(at("back.png"));
  // The expected list comes from the source PNG, without the one chunk type that is not kept.
  const std::vector<PngChunk> expected = ancillary_without(a, "oFFs");
  EXPECT_EQ(ancillary_without(back, ""), expected) << "the same chunks, byte for byte";
  bool idat_seen = false;
  for (const PngChunk& c : test::png_chunks(bytes_of(back))) {
    EXPECT_TRUE(c.crc_ok) << c.type;
    if (c.type == "IDAT") idat_seen = true;
    // In PNG, bit 0x20 of the first type letter (lower case) marks an ancillary chunk. Any such
    // chunk after the first IDAT fails here, although the source had three of them behind its
    // image data.
    if ((c.type[0] & 0x20) != 0) {
      EXPECT_FALSE(idat_seen) << c.type << " after IDAT";
    }
  }
  // The decoded PNG codes to the same file again.
  ASSERT_EQ(run({"encode", "-q", "--meta", "back.png", "-o", "again.kivor"}).exit_code, 0);
  // The chunks that moved in front of the image data kept their order, so coding the decoded PNG
  // stores the same section again.
  EXPECT_EQ(read_file(at("again.kivor")), read_file(at("m.kivor")));
  EXPECT_EQ(run({"test", "-q", "m.kivor"}).exit_code, 0);

  // A file or a pipe on standard input, standard output a pipe.
  EXPECT_EQ(shell("$P decode -q - -o - --png < m.kivor | cat > file.png"), 0);
  EXPECT_EQ(shell("cat m.kivor | $P decode -q - -o - --png | cat > pipe.png"), 0);
  EXPECT_EQ(read_file(at("file.png")), back);
  EXPECT_EQ(read_file(at("pipe.png")), back);

  r = run({"decode", "m.kivor", "-o", "back.ppm"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, std::string("note: m.kivor: not kept in PNM: ") + kAllLost + "\n");
  r = run({"decode", "-q", "m.kivor", "-o", "back.bmp"});
  EXPECT_EQ(r.err, "");
  r = run({"decode", "-f", "m.kivor", "-o", "back.bmp"});
  // Resolution is missing from this list because a BMP has fields for it. The run needs -f, since
  // the quiet run has already written back.bmp.
  EXPECT_EQ(r.err,
            "note: m.kivor: not kept in BMP: ICC profile, EXIF, XMP, 3 text chunks, colour space, "
            "significant bits, background colour, modification time\n");
  const std::string bmp = read_file(at("back.bmp"));
  ASSERT_GT(bmp.size(), 46u);
  // Offset 38 is 24 bytes into the info header, which follows the 14-byte file header: the
  // horizontal resolution in pixels per metre.
  EXPECT_EQ(load_u32le(reinterpret_cast<const uint8_t*>(bmp.data()) + 38), 3780u)
      << "pHYs in the BMP";
}

TEST_F(MetaProgramTest, BmpResolutionSurvivesARoundTrip) {
  write_file(at("bare.png"), png_with({}));
  ASSERT_EQ(run({"encode", "-q", "bare.png"}).exit_code, 0);
  ASSERT_EQ(run({"decode", "-q", "bare.kivor", "-o", "r.bmp"}).exit_code, 0);
  std::string bmp = read_file(at("r.bmp"));
  ASSERT_GT(bmp.size(), 54u);
  // Horizontal and vertical resolution get different values, so swapping the two would show in the
  // final comparison. The pixels still come from bare.png, which is why the plain encode must
  // equal bare.kivor.
  store_u32le(reinterpret_cast<uint8_t*>(bmp.data()) + 38, 3780);
  store_u32le(reinterpret_cast<uint8_t*>(bmp.data()) + 42, 1000);
  write_file(at("r.bmp"), bmp);
  ProgramResult r = run({"encode", "r.bmp", "-o", "plain.kivor"});
  EXPECT_EQ(r.err, "note: r.bmp: not kept: resolution (use --meta to keep them)\n");
  EXPECT_EQ(read_file(at("plain.kivor")), read_file(at("bare.kivor")));
  r = run({"encode", "--meta", "r.bmp", "-o", "m.kivor"});
  EXPECT_EQ(r.err, "");
  r = run({"decode", "m.kivor", "-o", "back.bmp"});
  EXPECT_EQ(r.err, "");
  // Whole-file equality also shows that the decoder writes the rest of the header as it did the
  // first time.
  EXPECT_EQ(read_file(at("back.bmp")), bmp) << "the same BMP, resolution included";
}

TEST_F(MetaProgramTest, AnimationAndUnscaledMaxvalAreNoted) {
  // The three animation chunk types together give one animation note and are not counted as other
  // chunks. --meta does not keep them, so that note remains when the text chunk's is gone.
  const std::vector<PngChunk> apng = {{"acTL", {0, 0, 0, 2, 0, 0, 0, 0}},
                                      {"fcTL", std::vector<uint8_t>(26, 0)},
                                      {"tEXt", bytes_of(std::string("a\0b", 3))}};
  write_file(at("anim.png"), png_with(apng, {{"fdAT", {0, 0, 0, 2}}}));
  EXPECT_EQ(run({"encode", "anim.png"}).err,
            "note: anim.png: not kept: 1 text chunk (use --meta to keep them); animation (only "
            "the first frame is kept)\n");
  EXPECT_EQ(run({"encode", "-f", "--meta", "anim.png"}).err,
            "note: anim.png: not kept: animation (only the first frame is kept)\n");

  // A maxval below the PNG's full scale cannot be stated in a PNG.
  std::string pgm = "P5\n3 2\n1000\n";
  // A maxval above 255 takes two bytes per sample, high byte first: i = 3 gives 3 * 256 + 30 =
  // 798, the largest of the six and still below 1000. The braces build a two-character string, so
  // a zero byte is kept.
  for (int i = 0; i < 6; ++i) pgm += std::string{char(i % 4), char(i * 10)};
  write_file(at("d.pgm"), pgm);
  // The same rule for one-byte samples: 200 is below the 255 of an 8-bit PNG.
  write_file(at("e.pgm"), "P5\n3 2\n200\n\1\2\3\4\5\6");
  ASSERT_EQ(run({"encode", "-q", "d.pgm", "e.pgm"}).exit_code, 0);
  EXPECT_EQ(run({"decode", "d.kivor", "-o", "d.png"}).err,
            "note: d.kivor: not kept in PNG: maxval 1000 (the samples go out unscaled: viewers "
            "show the image dark)\n");
  EXPECT_EQ(run({"decode", "e.kivor", "-o", "e.png"}).err,
            "note: e.kivor: not kept in PNG: maxval 200 (the samples go out unscaled: viewers "
            "show the image dark)\n");
  EXPECT_EQ(run({"decode", "-f", "d.kivor", "-o", "d.pgm"}).err, "") << "PNM keeps the maxval";
}

TEST_F(MetaProgramTest, InfoListsTheItems) {
  // The lengths given are those info must print: "Title", a zero and twelve letters make 18 bytes;
  // 17 letters of keyword, five zeros and twelve bytes of text make 34. The keyword is what turns
  // this iTXt into XMP instead of plain text.
  const std::vector<PngChunk> before = {
      {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}},
      {"tEXt", bytes_of(std::string("Title\0A test image", 18))},
      {"iTXt", bytes_of(std::string("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 34))}};
  write_file(at("a.png"), png_with(before));
  ASSERT_EQ(run({"encode", "-q", "--meta", "a.png", "-o", "m.kivor"}).exit_code, 0);
  ASSERT_EQ(run({"encode", "-q", "a.png", "-o", "plain.kivor"}).exit_code, 0);
  // Size and ratio are worked out from the file just written, so the test does not depend on how
  // well the image compresses.
  const double size = static_cast<double>(read_file(at("m.kivor")).size());
  char size_text[kSizeTextCapacity];
  format_size(size, size_text);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f%%", size * 100 / (kW * kH * 3));
  const std::string head = std::string(" m.kivor\n   image  8 x 5 | RGB | 8 bit | level -2\n") +
                           "   size   " + size_text + " | image 120 B | ratio " + ratio + "\n";
  ProgramResult r = run({"info", "m.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, head +
                       "   meta   pHYs 9 B | resolution\n"
                       "          tEXt 18 B | text\n"
                       "          iTXt 34 B | XMP\n");
  EXPECT_EQ(run({"info", "plain.kivor"}).out.find("meta"), std::string::npos);
  std::string odd = read_file(at("plain.kivor"));
  odd[14] = 9;  // channels out of range: shown as read, and no metadata to speak of
  write_file(at("odd.kivor"), odd);
  r = run({"info", "--json", "plain.kivor", "odd.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  const size_t first = r.out.find("\"notes\":[]");
  // Two files are listed, so the second search starts behind the first hit; otherwise it would
  // find the same empty list again.
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"notes\":[]", first + 1), std::string::npos) << "both: " << r.out;
  EXPECT_NE(r.out.find("\"name\":\"odd.kivor\""), std::string::npos);
  r = run({"info", "--json", "m.kivor"});
  EXPECT_NE(r.out.find("\"notes\":[\"pHYs: resolution, 9 bytes\",\"tEXt: text, 18 bytes\","
                       "\"iTXt: XMP, 34 bytes\"]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(shell("cat m.kivor | $P info - | grep -q 'iTXt 34 B | XMP'"), 0) << "from a pipe";

  std::string m = read_file(at("m.kivor"));
  // The last byte belongs to the checksum, so the items can still be listed and the mismatch
  // follows them. Cutting that byte off afterwards leaves a section that cannot be read at all.
  // info exits with 0 for both.
  m.back() ^= 1;
  write_file(at("flip.kivor"), m);
  m.pop_back();
  write_file(at("cut.kivor"), m);
  r = run({"info", "flip.kivor", "cut.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("          iTXt 34 B | XMP\n          checksum mismatch (damaged)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("   meta   cannot be read (damaged)\n"), std::string::npos) << r.out;
}

// An edit of the section of a file: it starts at `section`.
struct SectionDamage {
  const char* what;
  void (*edit)(std::string* file, size_t section);
  // 1 when the section cannot be parsed, and then no image is written; 3 when it can be parsed but
  // its checksum does not match, and then the image is still written.
  int exit_code;
};

// The offsets count from the start of the section: the item count is at 0 and the first item's
// length at 8, and 14 falls inside that item's data. A count one too small is an error as well,
// since it leaves bytes that belong to no item. The flipped checksum and data bytes leave counts
// and lengths intact, so only the checksum can tell.
const SectionDamage kDamage[] = {
    {"cut inside the count", [](std::string* f, size_t s) { f->resize(s + 2); }, 1},
    {"no section", [](std::string* f, size_t s) { f->resize(s); }, 1},
    {"cut inside an item", [](std::string* f, size_t s) { f->resize(s + 20); }, 1},
    {"cut inside the checksum", [](std::string* f, size_t) { f->pop_back(); }, 1},
    {"count too large", [](std::string* f, size_t s) { ++(*f)[s]; }, 1},
    {"count too small", [](std::string* f, size_t s) { --(*f)[s]; }, 1},
    {"a length past the end",
     [](std::string* f, size_t s) { store_u32le(reinterpret_cast<uint8_t*>(&(*f)[s + 8]), 4096); },
     1},
    {"a length over 64 MiB",
     [](std::string* f, size_t s) {
       // 65 MiB, past the 64 MiB limit on metadata as well as past the end of the file.
       store_u32le(reinterpret_cast<uint8_t*>(&(*f)[s + 8]), 65u << 20);
     },
     1},
    {"a byte after the section", [](std::string* f, size_t) { f->push_back('\0'); }, 1},
    {"the checksum flipped", [](std::string* f, size_t) { f->back() ^= 0x40; }, 3},
    {"an item byte flipped", [](std::string* f, size_t s) { (*f)[s + 14] ^= 1; }, 3},
};

TEST_F(MetaProgramTest, DamagedSectionsFailCleanly) {
  write_file(at("a.png"), png_with({{"tEXt", bytes_of(std::string("Title\0A test image", 18))},
                                    {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}}}));
  ASSERT_EQ(run({"encode", "-q", "a.png", "-o", "plain.kivor"}).exit_code, 0);
  ASSERT_EQ(run({"encode", "-q", "--meta", "a.png", "-o", "m.kivor"}).exit_code, 0);
  // Without --meta the file is the same up to its end, so its size is the place where the section
  // begins in m.kivor.
  const size_t section = read_file(at("plain.kivor")).size();
  const std::string good = read_file(at("m.kivor"));
  for (const SectionDamage& d : kDamage) {
    std::string f = good;
    d.edit(&f, section);
    write_file(at("x.kivor"), f);
    // Removes what an earlier round wrote, so that the check for an output file speaks only for
    // the current damage.
    std::remove(at("x.png").c_str());
    std::remove(at("x.ppm").c_str());
    const bool mismatch = d.exit_code == 3;
    ProgramResult r = run({"test", "x.kivor"});
    EXPECT_EQ(r.exit_code, d.exit_code) << d.what;
    EXPECT_EQ(r.err, mismatch ? "error: x.kivor: checksum mismatch (damaged)\n"
                              : "error: x.kivor: cannot decode (damaged metadata)\n")
        << d.what;
    for (const char* out : {"x.png", "x.ppm"}) {
      r = run({"decode", "-t", "3", "x.kivor", "-o", out});
      EXPECT_EQ(r.exit_code, d.exit_code) << d.what << " " << out;
      // rfind with position 0 tests whether the text starts with the message; the mismatch line
      // goes on after the part compared here.
      EXPECT_EQ(r.err.rfind(mismatch ? "error: x.kivor: checksum mismatch: the image is written"
                                     : "error: x.kivor: cannot decode (damaged metadata)\n",
                            0),
                0u)
          << d.what << " " << out << ": " << r.err;
      // A bad checksum costs the user a warning and an exit code but not the image, while an
      // unreadable section leaves no output file.
      EXPECT_EQ(test::exists(at(out)), mismatch) << d.what << " " << out;
    }
  }
}

TEST_F(MetaProgramTest, MetadataBeyond64MiBIsRefusedWithMetaAndNotedWithout) {
  // The chunk data alone is 19 bytes below 64 MiB, so the refusal shows that the limit covers more
  // than the data of the items.
  const PngChunk big{"eXIf", std::vector<uint8_t>((64u << 20) - 19, 7)};
  write_file(at("big.png"), png_with({big}));
  ProgramResult r = run({"encode", "--meta", "big.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: big.png: cannot keep the metadata: more than 64 MiB\n");
  // The refusal must not leave a partial output behind.
  EXPECT_FALSE(test::exists(at("big.kivor")));
  // The limit concerns only kept metadata: without --meta the same PNG is coded, and the chunk is
  // merely noted as lost.
  r = run({"encode", "big.png"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "note: big.png: not kept: EXIF (use --meta to keep them)\n");
}

}  // namespace
}  // namespace kivor
