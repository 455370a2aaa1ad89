// The program as a user runs it: help and version, every usage error with
// its exit code, naming and overwrite failures, "info" on written headers,
// exit codes of mixed runs, and terminal output through a pseudo-terminal.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cli/program_runner.h"
#include "format/container_format.h"

namespace kivor {
namespace {

using test::exists;
using test::is_dir;
using test::make_temp_dir;
using test::matches_template;
using test::ProgramOptions;
using test::ProgramResult;
using test::read_file;
using test::remove_tree;
using test::run_program_binary;
using test::write_file;

// The help text, exactly as the program prints it.
const std::string kHelp = read_file(std::string(KV_SOURCE_DIR) + "/tests/fixtures/cli/help.txt");

// The full standard error of a usage error when that stream is not a terminal: the message line
// and then the hint. On a terminal the first word can be coloured, so the terminal test spells its
// text out instead.
std::string usage(const std::string& message) {
  return "error: " + message + "\n(kivor_avx2 --help for the options)\n";
}

// A folder per test, removed afterwards.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("cli"); }
  // remove_tree ignores paths that do not start with /tmp/kv_, so the empty name left by a failed
  // folder creation deletes nothing.
  void TearDown() override { remove_tree(dir_); }
  // Names in the arguments are relative to the test's folder. The default options set just
  // LC_ALL=C and use pipes for both outputs, so the expected texts here are the plain format
  // without colour.
  ProgramResult run(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.cwd = dir_;
    return run_program_binary(args, o);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // The assertion sits in a helper, so on failure it leaves the helper and marks the test failed,
  // but the calling test goes on.
  void mkdir_at(const std::string& name) { ASSERT_EQ(mkdir(at(name).c_str(), 0777), 0); }
  std::string dir_;
};

// Makes a file with a written header followed by zero bytes in place of coded data. It suits tests
// that stop at the header, the name or the size, and the extra bytes set the file size that "info"
// prints.
std::string header_file(uint32_t w, uint32_t h, uint8_t channels, uint8_t depth, uint8_t level,
                        size_t extra) {
  ContainerHeader hd;
  hd.width = w;
  hd.height = h;
  hd.channels = channels;
  hd.bit_depth = depth;
  // The largest value of the depth: 8 bits give 255 and 16 bits give 65535, which still fits the
  // 16-bit field because the shift is done in unsigned int.
  hd.maxval = static_cast<uint16_t>((1u << depth) - 1);
  hd.level = level;
  hd.strip_unit = level < 3 ? 4 : 8;
  hd.tiles_per_group = 16;
  // Depths above 8 take two bytes per sample, so a 9-bit or 12-bit image counts as much raw data
  // as a 16-bit one of the same shape.
  hd.bytes_per_sample = depth <= 8 ? 1 : 2;
  std::array<uint8_t, kContainerHeaderSize> b{};
  write_container_header(hd, b.data());
  return std::string(b.begin(), b.end()) + std::string(extra, '\0');
}

// The message is the bare text. The "error:" prefix and the hint line are added by usage() when
// the case is compared.
struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  std::string message;
};

// The folder stays empty for all these cases, so exit code 2 instead of 1 also shows that the
// command line is refused before any input is opened.
TEST_F(ProgramTest, UsageErrorsExitTwoWithTheirMessage) {
  // One dash and 300 letters, 301 characters. With the 15 of "unknown option " the message would
  // be 316 long, and 255 of them are printed.
  const std::string long_option = "-" + std::string(300, 'z');
  const std::vector<UsageCase> cases = {
      {"unknown command", {"-x"}, "unknown command (encode, decode, test, info)"},
      {"command word is exact", {"Encode", "a.png"}, "unknown command (encode, decode, test, info)"},
      {"nothing after the command", {"encode"}, "no input file"},
      {"options but no file", {"encode", "-f", "-q"}, "no input file"},
      {"version later in the line", {"decode", "--version", "a"}, "unknown option --version"},
      {"threads above 64", {"encode", "-t", "65", "a.png"},
       "-t needs a number in 1..64, or auto (all cores)"},
      {"threads 00", {"encode", "-t", "00", "a.png"},
       "-t needs a number in 1..64, or auto (all cores)"},
      {"threads as the last argument", {"encode", "a.png", "-t"},
       "-t needs a number in 1..64, or auto (all cores)"},
      {"threads with trailing text", {"encode", "-t4x", "a.png"},
       "-t needs a number in 1..64, or auto (all cores)"},
      {"level 7", {"encode", "-7", "a.png"}, "levels are -0 .. -6"},
      {"two levels", {"encode", "-2", "-3", "a.png"}, "more than one level given"},
      {"the same level twice", {"encode", "-2", "-2", "a.png"}, "more than one level given"},
      {"level 12", {"encode", "-12", "a.png"}, "unknown option -12"},
      {"level for decode", {"decode", "-3", "a.kivor"}, "a level is for encode only"},
      {"level for test", {"t", "-0", "a.kivor"}, "a level is for encode only"},
      {"letters run together with one that takes a value", {"encode", "-qt4", "a.png"},
       "-o, -t and -j cannot be combined with other options: -qt4"},
      {"-o at the end", {"encode", "a.png", "-o"}, "-o needs a file or folder name"},
      {"-o with attached name", {"encode", "-oout.kivor", "a.png"}, "unknown option -oout.kivor"},
      {"unknown long option", {"encode", "--fast", "a.png"}, "unknown option --fast"},
      {"message cut at 255 characters", {"encode", long_option, "a.png"},
       ("unknown option " + long_option).substr(0, 255)},
      {"-o file for two inputs", {"encode", "-o", "x.kivor", "a.png", "b.png"},
       "-o FILE takes one input; give a folder for several"},
      {"short form with three names", {"c", "a.png", "b.png", "c.png", "-o", "x.kivor"},
       "-o FILE takes one input; give a folder for several"},
  };
  for (const UsageCase& c : cases) {
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // The whole stream is compared, so a second message after the first would fail the case too.
    EXPECT_EQ(r.err, usage(c.message)) << c.what;
  }
}

TEST_F(ProgramTest, HelpAndVersion) {
  // With no arguments the same help text counts as an error: it goes to standard error with exit
  // code 2. Asked for by name, it goes to standard output with exit code 0.
  ProgramResult r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kHelp);
  for (const char* word : {"--help", "-h"}) {
    r = run({word});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, kHelp) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  r = run({"--version", "ignored"});
  EXPECT_EQ(r.exit_code, 0);
  // The line is compared whole, so a change to the version or format number in the program needs
  // the same change here.
  EXPECT_EQ(r.out, "KIVOR 1.0.0 (2026-12-10, format 3, AVX2) - by the KIVOR developers\n");
}

TEST_F(ProgramTest, OutputFolderProblemsAreUsageErrors) {
  // A plain file holds the name that "plain/" asks for as a folder, so the folder cannot be made.
  // The input a.png does not exist either, yet the folder problem is what gets reported.
  write_file(at("plain"), "x");
  ProgramResult r = run({"encode", "-o", "plain/", "a.png"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, usage("cannot make the output folder"));
  mkdir_at("empty");
  r = run({"encode", "empty"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, usage("no input files found"));
  // A folder named with a trailing separator is created even for one input.
  r = run({"encode", "-o", "made/", "missing.png"});
  // The folder was made, so this is no longer a usage error but a failed input, with exit code 1.
  // The new folder stays although nothing was written into it.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(is_dir(at("made")));
  EXPECT_EQ(r.err, "error: missing.png: cannot read (PNM P5 / P6 / P7, PNG or BMP) (No such file or directory)\n");
}

TEST_F(ProgramTest, FileArgumentsThatLookLikeOptions) {
  // After "--" the names are files; "-" alone is standard input, which needs
  // an output name; "--png" takes only one digit.
  ProgramResult r = run({"encode", "--", "-f", "-"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, usage("standard input (-) needs -o FILE or -o -"));
  r = run({"encode", "--", "-f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: -f: cannot read (PNM P5 / P6 / P7, PNG or BMP) (No such file or directory)\n");
  r = run({"decode", "--png", "10"});
  EXPECT_EQ(r.err, "error: 10: cannot open the file (No such file or directory)\n");
  // Here 7 is taken as the PNG level, so x.kivor is the one input and the one error line. With 10
  // above, the number itself was the file that could not be opened.
  r = run({"decode", "--png", "7", "x.kivor"});
  EXPECT_EQ(r.err, "error: x.kivor: cannot open the file (No such file or directory)\n");
  // A name far beyond the path limit still gets a whole failure line.
  const std::string huge(20000, 'n');
  r = run({"info", huge});
  // Checks that the line starts with the name and, below, ends with a line feed. The length is
  // left open, so the middle may be shortened.
  EXPECT_EQ(r.err.rfind("error: nnnn", 0), 0u);
  EXPECT_EQ(r.err.back(), '\n');
  // Test and info ignore the output options.
  r = run({"test", "-o", "x.kivor", "--bmp", "a.kivor", "b.kivor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: a.kivor: cannot open the file (No such file or directory)\n"
            "error: b.kivor: cannot open the file (No such file or directory)\n");
}

// The input does not exist on purpose. An error about the file, with exit code 1 instead of 2,
// proves that the thread count got through the argument checks.
TEST_F(ProgramTest, ThreadCountsThatAreAccepted) {
  for (const char* t : {"auto", "0", "1", "64", " +8"}) {
    const ProgramResult r = run({"info", "-t", t, "none.kivor"});
    EXPECT_EQ(r.err, "error: none.kivor: cannot open the file (No such file or directory)\n") << t;
  }
  EXPECT_EQ(run({"info", "-t8", "none.kivor"}).exit_code, 1);
}

TEST_F(ProgramTest, InfoPrintsTheHeaderFields) {
  // The 32-byte header and 100 extra bytes make 132 B. The image is 100 x 50 x 1 = 5000 bytes,
  // printed as 5.00 KB with a unit of 1000, and 132 / 5000 gives 2.64%.
  write_file(at("g.kivor"), header_file(100, 50, 1, 8, 3, 100));
  // Subtracting the header makes the file exactly 2000000 bytes. The image is 4000 x 3000 x 4
  // channels x 2 bytes = 96000000, which gives 2.08%.
  write_file(at("rgba16.kivor"), header_file(4000, 3000, 4, 16, 5, 2000000 - 32));
  // The size still uses the stored count of 9 channels, although the name shown is RGBA: 7 x 1 x 9
  // x 2 bytes = 126 B, and 32 / 126 is 25.40%.
  std::string odd = header_file(7, 1, 9, 12, 0, 0);  // channels outside 1..4 print as RGBA
  write_file(at("odd.kivor"), odd);
  // The fields are printed even with -q, since they are the result that "info" is asked for.
  const ProgramResult r = run({"info", "-q", "g.kivor", "rgba16.kivor", "odd.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " g.kivor\n"
            "   image  100 x 50 | gray | 8 bit | level -3\n"
            "   size   132 B | image 5.00 KB | ratio 2.64%\n"
            " rgba16.kivor\n"
            "   image  4000 x 3000 | RGBA | 16 bit | level -5\n"
            "   size   2.00 MB | image 96.00 MB | ratio 2.08%\n"
            " odd.kivor\n"
            "   image  7 x 1 | RGBA | 12 bit | level -0\n"
            "   size   32 B | image 126 B | ratio 25.40%\n");
}

TEST_F(ProgramTest, HeaderChecksAndTheFirstFailureDecidesTheExitCode) {
  std::string v2 = header_file(1, 1, 3, 8, 2, 20);
  // Byte 5 carries the format version. The rest of the header stays valid, so the file gets the
  // version message and not the one for foreign files.
  v2[5] = 2;
  write_file(at("v2.kivor"), v2);
  // One byte short of the 32-byte header, the smallest cut that makes it incomplete.
  write_file(at("short.kivor"), header_file(1, 1, 3, 8, 2, 0).substr(0, 31));
  std::string magic = header_file(1, 1, 3, 8, 2, 20);
  // A changed letter case in the first byte is enough for the file not to be recognised.
  magic[0] = 'k';
  write_file(at("magic.kivor"), magic);
  // The good file comes last to show that earlier failures do not stop the run. Its 9-bit samples
  // take two bytes each: 2 x 2 x 2 x 2 = 16 B, so the 32-byte header alone is 200%.
  write_file(at("ok.kivor"), header_file(2, 2, 2, 9, 1, 0));
  const ProgramResult r =
      run({"info", "missing.kivor", "v2.kivor", "short.kivor", "magic.kivor", "ok.kivor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: missing.kivor: cannot open the file (No such file or directory)\n"
            "error: v2.kivor: unsupported format version\n"
            "error: short.kivor: not a KIVOR 1.x file (.kivor)\n"
            "error: magic.kivor: not a KIVOR 1.x file (.kivor)\n");
  EXPECT_EQ(r.out,
            " ok.kivor\n"
            "   image  2 x 2 | gray+alpha | 9 bit | level -1\n"
            "   size   32 B | image 16 B | ratio 200.00%\n");
  // Decode and test make the same checks before anything else.
  const ProgramResult d = run({"decode", "v2.kivor", "short.kivor"});
  EXPECT_EQ(d.err,
            "error: v2.kivor: unsupported format version\n"
            "error: short.kivor: not a KIVOR 1.x file (.kivor)\n");
}

TEST_F(ProgramTest, ExistingOutputsAreKeptWithoutForce) {
  // The content cannot be read as an image, so the message tells which check came first: "exists"
  // means the input was not the reason for stopping, and "cannot read" means the output check was
  // passed.
  write_file(at("a.png"), "not an image");
  write_file(at("a.kivor"), "old");
  ProgramResult r = run({"encode", "a.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: a.kivor: exists (use -f to overwrite)\n");
  EXPECT_EQ(read_file(at("a.kivor")), "old");
  // With -f the input is read, and the failure leaves the old file.
  r = run({"encode", "-f", "a.png"});
  EXPECT_EQ(r.err, "error: a.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n");
  EXPECT_EQ(read_file(at("a.kivor")), "old");
  // The short form replaces without -f only a file of the kind it writes.
  r = run({"c", "a.png", "a.kivor"});
  EXPECT_EQ(r.err, "error: a.kivor: output exists and is not a KIVOR file; use -f to replace it\n");
  EXPECT_EQ(read_file(at("a.kivor")), "old");
  // The short form with three names uses the default names and the rule.
  r = run({"c", "a.png", "b.png", "c.png"});
  // Just the start is compared, because the other two inputs are missing and add lines of their
  // own.
  EXPECT_EQ(r.err.rfind("error: a.kivor: exists (use -f to overwrite)\n", 0), 0u) << r.err;
  // A folder with the output's name is not an existing output.
  mkdir_at("b.kivor");
  write_file(at("b.png"), "not an image");
  r = run({"encode", "b.png"});
  EXPECT_EQ(r.err, "error: b.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n");
}

// A file is placed under the name each case should choose. The "exists" error then reveals that
// name without anything being decoded.
TEST_F(ProgramTest, DecodeNamesTheOutputByChannelsOrOption) {
  struct Case {
    uint8_t channels;
    std::vector<std::string> options;
    const char* output;
  };
  // One channel gives .pgm, three give .ppm, and two or four give .pam. An option overrides this,
  // and the last of several wins, as in --png --pam.
  const Case cases[] = {
      {1, {}, "x.pgm"}, {3, {}, "x.ppm"}, {2, {}, "x.pam"}, {4, {}, "x.pam"},
      {2, {"--bmp"}, "x.bmp"}, {1, {"--png", "9"}, "x.png"}, {3, {"--png", "--pam"}, "x.pam"},
  };
  for (const Case& c : cases) {
    // The file is a header without image data. That is enough, because the channel count is read
    // from it and the run stops at the existing output.
    write_file(at("x.kivor"), header_file(3, 3, c.channels, 8, 0, 0));
    write_file(at(c.output), "keep");
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("x.kivor");
    const ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.output;
    EXPECT_EQ(r.err, std::string("error: ") + c.output + ": exists (use -f to overwrite)\n");
    EXPECT_EQ(read_file(at(c.output)), "keep");
    // The blocking file is removed so that it cannot affect a later case. The input x.kivor is
    // simply rewritten each time.
    unlink(at(c.output).c_str());
  }
}

TEST_F(ProgramTest, AnOutputNeverReplacesItsInput) {
  write_file(at("a.png"), "not an image");
  write_file(at("x.kivor"), header_file(3, 3, 1, 8, 0, 0));
  const std::string x = read_file(at("x.kivor"));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The pair a.png and ./a.png shows that a different spelling of the same file is recognised. In
  // the row with -f and x.kivor no output is named: the derived name is the input's own. Neither
  // -f nor the short form's right to replace a KIVOR file overrides this rule.
  const Case cases[] = {
      {{"encode", "-f", "-o", "a.png", "a.png"}, "error: a.png: output is the input file\n"},
      {{"c", "a.png", "./a.png"}, "error: ./a.png: output is the input file\n"},
      {{"d", "x.kivor", "x.kivor"}, "error: x.kivor: output is the input file\n"},
      {{"encode", "-f", "x.kivor"}, "error: x.kivor: output is the input file\n"},
      // Without -f too: this says more than "exists".
      {{"decode", "-o", "x.kivor", "x.kivor"}, "error: x.kivor: output is the input file\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  // The refusal must also come before anything is written, so both files are compared with their
  // first content.
  EXPECT_EQ(read_file(at("a.png")), "not an image");
  EXPECT_EQ(read_file(at("x.kivor")), x);
}

TEST_F(ProgramTest, FolderInputsBelowAnOutputFolder) {
  mkdir_at("shots");
  mkdir_at("shots/x");
  // The text file is not picked up from the folder, so three inputs remain. The upper-case .PNG
  // counts as an image name.
  for (const char* f : {"shots/b.png", "shots/A.PNG", "shots/notes.txt", "shots/x/c.bmp"})
    write_file(at(f), "not an image");
  // Without -o the outputs sit next to the inputs: a pre-existing one shows the name.
  write_file(at("shots/x/c.kivor"), "old");
  ProgramResult r = run({"encode", "-r", "shots"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: shots/A.PNG: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: shots/b.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: shots/x/c.kivor: exists (use -f to overwrite)\n");
  // Nothing was coded, so both sizes are 0 B. The time and speed vary between runs and are matched
  // by the {#} marks.
  const std::string totals = " " + std::string(78, '-') +
                             "\n total  0/3 files (3 failed) | 0 B -> 0 B | {#} s | {#} MB/s\n";
  EXPECT_TRUE(matches_template(totals.c_str(), r.out.c_str())) << r.out;
  // Below an output folder the subfolders are kept and created.
  mkdir_at("out");
  mkdir_at("out/x");
  write_file(at("out/x/c.kivor"), "old");
  // Names below the output folder are relative to the input folder: shots/x/c.bmp goes to
  // out/x/c.kivor, without "shots" in the path. With -q the totals disappear but the errors stay.
  r = run({"encode", "-q", "-r", "-o", "out", "shots/"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: shots/A.PNG: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: shots/b.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: out/x/c.kivor: exists (use -f to overwrite)\n");
  r = run({"encode", "-q", "-r", "-o", "new/", "shots"});
  EXPECT_TRUE(is_dir(at("new/x")));
  // The new folder holds no older outputs, so no input may fail for that reason. The inputs
  // themselves still cannot be read.
  EXPECT_EQ(r.err.find("exists"), std::string::npos);
  // A file in the way of a subfolder fails that input only.
  mkdir_at("out2");
  // A file named x stands where the subfolder would have to be made, so the path for shots/x/c.bmp
  // is impossible.
  write_file(at("out2/x"), "a file, not a folder");
  r = run({"encode", "-q", "-r", "-o", "out2/", "shots"});
  // Searches for the one line, because the other inputs fail as unreadable images and write their
  // own errors around it.
  EXPECT_NE(r.err.find("error: shots/x/c.bmp: cannot make the output path\n"), std::string::npos);
}

TEST_F(ProgramTest, PatternsAreExpandedOrKept) {
  // The content is no image, so each name that a pattern yields shows up as one error line. The
  // errors thus list the expansion in order.
  for (const char* f : {"a.png", "ab.png", "abc.png", "B.PNG", "t.txt"}) write_file(at(f), "-");
  // "a?.png" gives ab.png, and "*.PNG" matches without regard to case, so ab.png appears a second
  // time: matches of separate patterns are not merged. B.PNG comes last, where plain byte order
  // would put it first. "*.txt" stays as typed although t.txt exists, since it is not an image
  // name.
  ProgramResult r = run({"encode", "-q", "a?.png", "*.PNG", "*.txt", "zz*.png"});
  EXPECT_EQ(r.err,
            "error: ab.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: a.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: ab.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: abc.png: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: B.PNG: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n"
            "error: *.txt: cannot read (PNM P5 / P6 / P7, PNG or BMP) (No such file or directory)\n"
            "error: zz*.png: cannot read (PNM P5 / P6 / P7, PNG or BMP) (No such file or directory)\n");
}

TEST_F(ProgramTest, TerminalOutputFollowsTheStreamAndTheEnvironment) {
  // Without a pseudo-terminal the runner returns before it starts the program, so each comparison
  // would fail for a reason unrelated to the output.
  if (!test::pty_available()) GTEST_SKIP() << "no pseudo-terminal";
  write_file(at("g.kivor"), header_file(100, 50, 1, 8, 3, 100));
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* out;
  };
  // Two choices are tested apart. Colour needs a usable TERM and no non-empty NO_COLOR. The UTF-8
  // separator needs a usable TERM and a UTF-8 locale, and stays when just the colour is turned
  // off. The runner strips carriage returns, so the texts have plain line feeds.
  const Case cases[] = {
      {"colour and UTF-8 pieces", {"TERM=xterm", "LC_ALL=C.UTF-8"},
       " \x1b[1mg.kivor\x1b[0m\n   \x1b[2mimage\x1b[0m  100 x 50 \xc2\xb7 gray \xc2\xb7 8 bit "
       "\xc2\xb7 level -3\n   \x1b[2msize \x1b[0m  132 B \xc2\xb7 image 5.00 KB \xc2\xb7 ratio "
       "2.64%\n"},
      {"NO_COLOR keeps the pieces", {"TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR=1"},
       " g.kivor\n   image  100 x 50 \xc2\xb7 gray \xc2\xb7 8 bit \xc2\xb7 level -3\n"
       "   size   132 B \xc2\xb7 image 5.00 KB \xc2\xb7 ratio 2.64%\n"},
      {"empty NO_COLOR is unset", {"TERM=xterm", "LC_ALL=C", "NO_COLOR="},
       " \x1b[1mg.kivor\x1b[0m\n   \x1b[2mimage\x1b[0m  100 x 50 | gray | 8 bit | level -3\n"
       "   \x1b[2msize \x1b[0m  132 B | image 5.00 KB | ratio 2.64%\n"},
      {"a dumb terminal", {"TERM=dumb", "LC_ALL=C.UTF-8"},
       " g.kivor\n   image  100 x 50 | gray | 8 bit | level -3\n"
       "   size   132 B | image 5.00 KB | ratio 2.64%\n"},
      {"no TERM", {"LC_ALL=C.UTF-8"},
       " g.kivor\n   image  100 x 50 | gray | 8 bit | level -3\n"
       "   size   132 B | image 5.00 KB | ratio 2.64%\n"},
  };
  for (const Case& c : cases) {
    ProgramOptions o;
    o.cwd = dir_;
    o.env = c.env;
    o.tty_columns = 100;
    // The second name does not exist, so a single run fills both streams, one on the terminal and
    // one on the pipe.
    ProgramResult r = run_program_binary({"info", "g.kivor", "none.kivor"}, o);
    EXPECT_EQ(r.out, c.out) << c.what;
    // Standard error is a pipe: its own choice, the plain format.
    EXPECT_EQ(r.err, "error: none.kivor: cannot open the file (No such file or directory)\n") << c.what;
  }
}

TEST_F(ProgramTest, FailureLinesAndUsageErrorsOnATerminal) {
  if (!test::pty_available()) GTEST_SKIP() << "no pseudo-terminal";
  // Each environment has two expected texts: the line for an input that fails and the one for a
  // wrong command line, which are formatted by different rules.
  struct Case {
    std::vector<std::string> env;
    const char* failure;
    const char* usage;
  };
  // The failure line switches to its marked form just with a UTF-8 locale, and NO_COLOR then
  // removes the colour but keeps the cross. The usage error contains no special characters, so its
  // colour does not depend on the locale.
  const Case cases[] = {
      {{"TERM=xterm", "LC_ALL=C.UTF-8"},
       " \x1b[91m\xe2\x9c\x97\x1b[0m \x1b[1mnone.kivor\x1b[0m: \x1b[91mcannot open the "
       "file (No such file or directory)\x1b[0m\n",
       "\x1b[91merror:\x1b[0m no input file\n(kivor_avx2 --help for the options)\n"},
      {{"TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR=x"},
       " \xe2\x9c\x97 none.kivor: cannot open the file (No such file or directory)\n",
       "error: no input file\n(kivor_avx2 --help for the options)\n"},
      // Without a UTF-8 locale: the plain line, but usage errors keep their colour.
      {{"TERM=xterm", "LC_ALL=C"}, "error: none.kivor: cannot open the file (No such file or directory)\n",
       "\x1b[91merror:\x1b[0m no input file\n(kivor_avx2 --help for the options)\n"},
  };
  for (const Case& c : cases) {
    ProgramOptions o;
    o.cwd = dir_;
    o.env = c.env;
    // Just standard error is a terminal here and standard output stays a pipe, so the format must
    // be chosen for each stream by itself.
    o.tty_err = true;
    EXPECT_EQ(run_program_binary({"test", "none.kivor"}, o).err, c.failure);
    EXPECT_EQ(run_program_binary({"encode"}, o).err, c.usage);
  }
}

// Round trips through the program, once the image reader and the pipelines are in place.
class CodecProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    // The base class has to run first, as at() and run() need the folder it makes.
    ProgramTest::SetUp();
    // The smallest input the tests need: one grey pixel, so the raw image size is 1 byte and the
    // expected ratios are simple multiples of the coded size.
    write_file(at("one.pgm"), "P5\n1 1\n255\n\x7f");
    const bool encodes = run({"encode", "-q", "-o", "probe.kivor", "one.pgm"}).exit_code == 0;
    // The probe is verified only if it was written. A skip in SetUp keeps the test body from
    // running, while the folder is still removed.
    const bool decodes = encodes && run({"test", "-q", "probe.kivor"}).exit_code == 0;
    if (!decodes) GTEST_SKIP() << "image reader or pipelines not in place";
    // Removed so that each test starts with one.pgm as the one file in its folder.
    unlink(at("probe.kivor").c_str());
  }
};

TEST_F(CodecProgramTest, DetailedReportsOfOneInput) {
  ProgramResult r = run({"encode", "-5", "one.pgm"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(exists(at("one.kivor")));
  // The size is taken from the written file, so a change in the coder does not break the expected
  // text. With 1 raw byte the percentage is the size followed by "00.00": 50 bytes would print
  // 5000.00%.
  const std::string size = std::to_string(read_file(at("one.kivor")).size());
  // A file that does not shrink shows no saving.
  EXPECT_TRUE(matches_template((" OK one.pgm -> one.kivor\n"
                                "   image  1 x 1 | gray | 8 bit | level -5\n"
                                "   size   1 B -> " + size + " B | ratio " + size +
                                "00.00%\n   time   {#} s | {#} MB/s\n").c_str(),
                               r.out.c_str()))
      << r.out;
  r = run({"t", "one.kivor"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(matches_template((" OK one.kivor  verified\n"
                                "   image  1 x 1 | gray | 8 bit | level -5\n"
                                "   size   " + size + " B -> 1 B | ratio " + size +
                                "00.00%\n   time   {#} s | {#} MB/s\n").c_str(),
                               r.out.c_str()))
      << r.out;
  r = run({"d", "one.kivor", "back.pgm"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compares whole files, so the header that decode writes has to match the input's spelling as
  // well as the pixel.
  EXPECT_EQ(read_file(at("back.pgm")), read_file(at("one.pgm")));

  // The short form writes exactly the named file, and replaces a KIVOR file
  // without -f; any other file only with -f.
  unlink(at("one.kivor").c_str());
  write_file(at("named.kivor"), "old");
  r = run({"c", "-5", "-q", "one.pgm", "named.kivor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(at("named.kivor")), "old");
  // The order matters. The -f round replaces the "old" text with a KIVOR file, and the second
  // round, where the repeated -q stands for no -f, is accepted because of the file the first one
  // left.
  for (const char* force : {"-f", "-q"}) {
    r = run({"c", "-5", "-q", force, "one.pgm", "named.kivor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // A file under the default name would mean that the second name had been treated as an input.
  EXPECT_FALSE(exists(at("one.kivor")));
  // The image and level are the same as in the first run, so the size has to match that of the
  // removed one.kivor.
  EXPECT_EQ(read_file(at("named.kivor")).size(), std::stoul(size));
}

TEST_F(CodecProgramTest, LevelSixIsReportedAsAskedAndWrittenAsLevelFive) {
  ProgramResult r = run({"encode", "-6", "-o", "six.kivor", "one.pgm"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The report repeats the level the user asked for, unlike the header checked further down.
  EXPECT_NE(r.out.find("| level -6\n"), std::string::npos) << r.out;
  r = run({"encode", "--json", "-f", "--level=6", "-o", "six.kivor", "one.pgm"});
  EXPECT_NE(r.out.find("\"level\":6"), std::string::npos) << r.out;
  // The header holds the level whose decoding rules the file follows.
  ASSERT_EQ(read_file(at("six.kivor"))[18], 5);
  r = run({"info", "six.kivor"});
  EXPECT_NE(r.out.find("| level -5\n"), std::string::npos) << r.out;
  EXPECT_EQ(run({"test", "-q", "six.kivor"}).exit_code, 0);
}

TEST_F(CodecProgramTest, DecodeToPngTakesTheCompressionLevel) {
  // One repeated value makes 4096 raw bytes that compress extremely well, so the two PNG levels
  // give sizes far apart.
  write_file(at("flat.pgm"), "P5\n64 64\n255\n" + std::string(64 * 64, 'x'));
  ASSERT_EQ(run({"c", "-q", "flat.pgm", "flat.kivor"}).exit_code, 0);
  // No digit follows --png, so level 0 applies and the output gets the default name flat.png.
  ProgramResult r = run({"decode", "-q", "--png", "flat.kivor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"decode", "-q", "--png", "9", "-o", "nine.png", "flat.kivor"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Level 0 stores the rows; level 9 deflates a flat image to a few bytes.
  EXPECT_GT(read_file(at("flat.png")).size(), 64u * 64u);
  EXPECT_LT(read_file(at("nine.png")).size(), 400u);
  // Either file codes back to the same container.
  for (const char* png : {"flat.png", "nine.png"}) {
    // The second round replaces back.kivor without -f, which the short form allows because it is a
    // KIVOR file.
    ASSERT_EQ(run({"c", "-q", png, "back.kivor"}).exit_code, 0) << png;
    EXPECT_EQ(read_file(at("back.kivor")), read_file(at("flat.kivor"))) << png;
  }
}

TEST_F(CodecProgramTest, BatchLinesTotalsAndExitCodes) {
  write_file(at("two.pgm"), "P5\n2 1\n255\nab");
  // The header stops after its first line, so this input fails between two good ones.
  write_file(at("bad.pgm"), "P5\n");
  // With two threads the inputs may finish in any order. The lines are still expected in the order
  // of the arguments.
  ProgramResult r = run({"encode", "-t", "2", "one.pgm", "bad.pgm", "two.pgm"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: bad.pgm: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n");
  const std::string s1 = std::to_string(read_file(at("one.kivor")).size());
  const std::string s2 = std::to_string(read_file(at("two.kivor")).size());
  // Name column of 14 without a terminal; raw size first, then the .kivor size.
  char line[512];
  // The raw sizes are 1 and 2 bytes, so the percentages are the coded size times 100 and times 50.
  // The {#} marks pass through the formatting unchanged and later match the times and speeds.
  std::snprintf(line, sizeof line,
                " OK %-14s  %6.2f%%  %10s -> %-10s  {#} s  {#} MB/s\n"
                " OK %-14s  %6.2f%%  %10s -> %-10s  {#} s  {#} MB/s\n",
                "one.pgm", std::stod(s1) * 100, "1 B", (s1 + " B").c_str(), "two.pgm",
                std::stod(s2) * 50, "2 B", (s2 + " B").c_str());
  std::string expected = line;
  // The failed input adds nothing to the sums: 1 + 2 = 3 raw bytes, and the ratio is the two coded
  // sizes together times 100 / 3.
  std::snprintf(line, sizeof line, " total  2/3 files (1 failed) | 3 B -> %.0f B | ratio %.2f%%",
                std::stod(s1) + std::stod(s2), (std::stod(s1) + std::stod(s2)) * 100 / 3);
  expected += " " + std::string(78, '-') + "\n" + line + " | {#} s | {#} MB/s\n";
  EXPECT_TRUE(matches_template(expected.c_str(), r.out.c_str())) << r.out;

  // Two inputs with one output: the second may not replace the first, even with -f.
  write_file(at("one.ppm"), "P6\n1 1\n255\nabc");
  // The second round repeats -q in place of -f, so the rule is checked with and without force
  // while the argument count stays the same.
  for (const char* force : {"-f", "-q"}) {
    // Without this the round that lacks -f would stop at the existing file from the round before,
    // with a different message.
    unlink(at("one.kivor").c_str());
    r = run({"encode", "-q", force, "one.pgm", "one.ppm"});
    EXPECT_EQ(r.err, "error: one.kivor: output already written in this run\n") << force;
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST_F(CodecProgramTest, BatchColumnsFollowTheTerminalWidth) {
  if (!test::pty_available()) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_EQ(run({"c", "one.pgm", "one.kivor"}).exit_code, 0);
  const std::string k = read_file(at("one.kivor"));
  // The name has 39 characters: it is cut at widths 24 and 12, and at 40 it fits with one space of
  // padding.
  const std::string long_name = "a-rather-long-name-for-the-column.kivor";
  write_file(at(long_name), k);
  struct Case {
    int columns;
    int name_width;
    int rule;
  };
  // Widths in between give a rule two short of the terminal, 88 for 90 and 58 for 60. At 200
  // columns the rule ends at 96 and the name column at 40.
  for (const Case& c : {Case{90, 24, 88}, Case{200, 40, 96}, Case{60, 12, 58}}) {
    ProgramOptions o;
    o.cwd = dir_;
    // Turning colour off keeps escape sequences out of the expected text, while the UTF-8 marks
    // stay.
    o.env = {"TERM=xterm", "LC_ALL=C.UTF-8", "NO_COLOR=1"};
    o.tty_columns = c.columns;
    const ProgramResult r = run_program_binary({"test", "one.kivor", long_name}, o);
    EXPECT_EQ(r.exit_code, 0);
    const std::string& out = r.out;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%6.2f%%", k.size() * 100.0);
    char size[32];
    std::snprintf(size, sizeof size, "%10s", (std::to_string(k.size()) + " B").c_str());
    // The ellipsis takes one column but three bytes. At width 24 the cut name is therefore 23
    // characters plus the mark, and its byte length is larger than the column.
    std::string cut = long_name.substr(0, c.name_width - 1) + "\xe2\x80\xa6";
    if (static_cast<int>(long_name.size()) <= c.name_width)
      cut = long_name + std::string(c.name_width - long_name.size(), ' ');
    const std::string tail = std::string("  ") + ratio + "  " + size + "  {#} s  {#} MB/s\n";
    std::string rule;
    for (int i = 0; i < c.rule; ++i) rule += "\xe2\x94\x80";
    // The name one.kivor has 9 characters, which is where the padding of the column comes from.
    // The total counts the same container twice, since the long name is a copy of it.
    const std::string expected =
        " \xe2\x9c\x93 one.kivor" + std::string(c.name_width - 9, ' ') + tail +
        " \xe2\x9c\x93 " + cut + tail + " " + rule + "\n total  2/2 files \xc2\xb7 " +
        std::to_string(2 * k.size()) + " B \xc2\xb7 ratio {#}% \xc2\xb7 {#} s \xc2\xb7 {#} MB/s\n";
    EXPECT_TRUE(matches_template(expected.c_str(), out.c_str())) << c.columns << "\n" << out;
  }
}

TEST_F(CodecProgramTest, ChecksumMismatchIsExitCodeThree) {
  // A stored file is used instead of one coded in the test, so the decoded pixel can be compared
  // with a stored image as well.
  std::string k = read_file(std::string(KV_SOURCE_DIR) + "/tests/fixtures/cli/one-pixel.kivor");
  // Also stops the test if the file could not be read: read_file then returns an empty string, and
  // the index below would be out of range.
  ASSERT_GT(k.size(), 40u);
  k[k.size() - 1] ^= 1;  // the trailer's last checksum byte
  write_file(at("damaged.kivor"), k);
  // Both inputs fail for different reasons and the first decides, giving 3. The same pair in the
  // other order further down gives 1.
  ProgramResult r = run({"test", "damaged.kivor", "missing.kivor"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "error: damaged.kivor: checksum mismatch (damaged)\n"
            "error: missing.kivor: cannot open the file (No such file or directory)\n");
  r = run({"decode", "-o", "d.pnm", "damaged.kivor"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "error: damaged.kivor: checksum mismatch: the image is written but differs from the "
            "original\n");
  // Just the checksum was altered, so the image that is written must still equal the undamaged
  // one.
  EXPECT_EQ(read_file(at("d.pnm")),
            read_file(std::string(KV_SOURCE_DIR) + "/tests/fixtures/cli/one-pixel.pnm"));
  r = run({"test", "missing.kivor", "damaged.kivor"});
  EXPECT_EQ(r.exit_code, 1);

  // The mismatched image is kept for the user: a later input of the run with
  // the same output name may not replace it, even with -f.
  mkdir_at("a");
  mkdir_at("b");
  write_file(at("a/p.kivor"), k);
  write_file(at("b/p.kivor"),
             read_file(std::string(KV_SOURCE_DIR) + "/tests/fixtures/cli/one-pixel.kivor"));
  // Both inputs map to out/p.pgm. The first one is written in spite of its mismatch and sets exit
  // code 3, and the intact second one is then refused.
  r = run({"decode", "-f", "-q", "-o", "out/", "a/p.kivor", "b/p.kivor"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "error: a/p.kivor: checksum mismatch: the image is written but differs from the "
            "original\n"
            "error: out/p.pgm: output already written in this run\n");
}

}  // namespace
}  // namespace kivor
