// Outputs that are never lost and the habits of other tools, as a user meets
// them: signals and failures leave no partial file and keep an existing one,
// the short forms replace only their own kind, damaged PNGs are refused,
// pipes give the same bytes as files, -j reports in input order, --json is
// valid JSON, outputs keep their input's mode and time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_runner.h"

namespace kivor {
namespace {

using test::exists;
using test::ProgramOptions;
using test::ProgramResult;
using test::read_file;
using test::write_file;

// The build passes KV_SOURCE_DIR as a string macro. The value ends in a slash, so a fixture name
// is appended to it directly.
const std::string kFixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode/";

class SafetyTest : public test::ProgramFolderTest {
 protected:
  // Copies the bytes through memory into a new file in the test's folder, so tests can damage or
  // replace their copy and the shared fixture stays as it is.
  void copy_fixture(const std::string& name, const std::string& as) const {
    write_file(at(as), read_file(kFixtures + name));
  }
  // Names in the folder that start with "." and the output's name: its
  // temporary files.
  int temporary_files(const std::string& output) const {
    // rfind with position 0 can match only at the start of the name, so it acts as a prefix test,
    // and its bool adds 0 or 1. For "out.pgm" the prefix is ".out.pgm.", which leaves out the
    // finished "out.pgm" itself.
    int n = 0;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("." + output + ".", 0) == 0;
      closedir(d);
    }
    return n;
  }
};

TEST_F(SafetyTest, SignalsRemoveTheTemporaryOutputAndKeepTheOldFile) {
  copy_fixture("smooth-c1-d8-1000x200.pgm", "a.pgm");
  ASSERT_EQ(run({"c", "a.pgm", "a.kivor", "-0"}).exit_code, 0);
  const std::string coded = read_file(at("a.kivor"));
  // The loop below sends only 200 bytes. With more than 400 coded, over half the file is still
  // missing, so the decoder cannot finish before the signal reaches it.
  ASSERT_GT(coded.size(), 400u);
  // The codes are 128 plus the signal number, as shells report it: SIGINT is 2 and gives 130,
  // SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  const struct { int sig; int code; } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    write_file(at("out.pgm"), "old");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    // The child leaves through _exit, not exit, so that a failed chdir or exec does not run the
    // test program's exit handlers or flush its copied output buffers a second time.
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      dup2(in[0], 0);
      // If the child kept this write end, the decoder would hold a writer to its own input and
      // could never see it end.
      close(in[1]);
      // out.pgm already holds "old", so -f is given to get past the check for an existing output.
      // execl returns only when it fails, which is why _exit follows it without a condition.
      execl(KV_PROGRAM, KV_PROGRAM, "decode", "-", "-o", "out.pgm", "-f", "-q",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent gives up only the read end. It keeps in[1] open until the child has been waited
    // for, so the decoder waits for more data instead of meeting an end of input, which would be a
    // different failure.
    close(in[0]);
    // The header and the first record: the output is open, the rest never comes.
    ASSERT_EQ(write(in[1], coded.data(), 200), 200);
    // Waits at most 500 times 10 ms, about 5 seconds, for the temporary file to appear. A signal
    // sent earlier could arrive before there is anything to clean up, and the test would prove
    // nothing.
    for (int i = 0; i < 500 && temporary_files("out.pgm") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(temporary_files("out.pgm"), 1) << c.sig;
    kill(pid, c.sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    // The program must end by a normal exit with the code from the table. A process killed by the
    // signal itself would make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status)) << c.sig;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.sig;
    EXPECT_EQ(temporary_files("out.pgm"), 0) << c.sig;
    EXPECT_EQ(read_file(at("out.pgm")), "old") << c.sig;
  }
}

TEST_F(SafetyTest, AFailedEncodeWithForceKeepsTheExistingFile) {
  // An 8-bit PNM is read while it is coded: this one ends early.
  std::string pnm = read_file(kFixtures + "smooth-c1-d8-1000x200.pgm");
  // The header still states the full size while half of the bytes are gone, so the pixels run out
  // after coding has begun.
  pnm.resize(pnm.size() / 2);
  write_file(at("cut.pgm"), pnm);
  write_file(at("cut.kivor"), "precious");
  // The exit code, the message and the untouched old file must be the same with one thread and
  // with four.
  for (const char* threads : {"1", "4"}) {
    const ProgramResult r = run({"encode", "-f", "-t", threads, "cut.pgm"});
    EXPECT_EQ(r.exit_code, 1) << threads;
    EXPECT_EQ(r.err, "error: cut.pgm: cannot read (PNM P5 / P6 / P7, PNG or BMP)\n") << threads;
    EXPECT_EQ(read_file(at("cut.kivor")), "precious") << threads;
    EXPECT_EQ(temporary_files("cut.kivor"), 0) << threads;
  }
}

TEST_F(SafetyTest, ShortFormsReplaceOnlyTheirOwnKind) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  ASSERT_EQ(run({"c", "a.ppm", "a.kivor"}).exit_code, 0);
  write_file(at("photo.png"), "a photo");
  // The short form may overwrite a KIVOR file when encoding, but "a photo" is not one, so without
  // -f the run has to fail and leave those bytes alone.
  ProgramResult r = run({"c", "a.ppm", "photo.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: photo.png: output exists and is not a KIVOR file; use -f to replace it\n");
  EXPECT_EQ(read_file(at("photo.png")), "a photo");
  r = run({"d", "a.kivor", "b.kivor"});  // no b.kivor yet: written
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // b.kivor holds the image that was just decoded into it, which the short form would refuse to
  // replace, so this step needs -f.
  ASSERT_EQ(run({"c", "a.ppm", "b.kivor", "-f"}).exit_code, 0);  // a KIVOR file again
  const std::string kivor = read_file(at("b.kivor"));
  r = run({"d", "a.kivor", "b.kivor"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: b.kivor: output exists and is a KIVOR file; use -f to replace it\n");
  EXPECT_EQ(read_file(at("b.kivor")), kivor);
  EXPECT_EQ(run({"c", "a.ppm", "photo.png", "-f"}).exit_code, 0);
  // With -f the name photo.png is no obstacle. The same input with the same settings gives the
  // same bytes as a.kivor.
  EXPECT_EQ(read_file(at("photo.png")), read_file(at("a.kivor")));
}

TEST_F(SafetyTest, ADamagedPngIsRefused) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  ASSERT_EQ(run({"c", "a.ppm", "a.kivor"}).exit_code, 0);
  ASSERT_EQ(run({"d", "a.kivor", "a.png", "--png", "6"}).exit_code, 0);
  std::string png = read_file(at("a.png"));
  // In a PNG chunk the four type letters come directly before the data, so the data starts at idat
  // + 4 and the byte changed below is number 36 of it.
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // The XOR flips a single bit and keeps every length as it was, so the chunk structure still
  // reads well and the damage shows in the checksum.
  png[idat + 40] ^= 0x10;  // one byte of the image data
  write_file(at("bad.png"), png);
  const ProgramResult r = run({"encode", "bad.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: bad.png: cannot read: damaged PNG (checksum)\n");
  EXPECT_FALSE(exists(at("bad.kivor")));
}

TEST_F(SafetyTest, OperatingSystemFailuresNameTheirCause) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  // On Linux /dev/full opens normally and fails each write with ENOSPC, which stands in for a full
  // disk. The message names the input, though it is the output that fails.
  ProgramResult r = run({"encode", "a.ppm", "-o", "/dev/full", "-f"});
  EXPECT_EQ(r.err, "error: a.ppm: cannot write the output (No space left on device)\n");
  ASSERT_EQ(run({"c", "a.ppm", "a.kivor"}).exit_code, 0);
  // The folders of an output path are not created here: the missing one is reported with the
  // system's own words.
  r = run({"decode", "a.kivor", "-o", "missing/dir/x.ppm"});
  EXPECT_EQ(r.err, "error: a.kivor: cannot write the output (No such file or directory)\n");
  r = run({"decode", "a.kivor", "-o", "/dev/full", "--bmp", "-f"});
  EXPECT_EQ(r.err, "error: a.kivor: cannot write the output (No space left on device)\n");
  r = run({"test", "missing.kivor"});
  EXPECT_EQ(r.err, "error: missing.kivor: cannot open the file (No such file or directory)\n");
}

TEST_F(SafetyTest, PipesGiveTheBytesOfFiles) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  copy_fixture("smooth-c4-d8-129x65.pam", "b.pam");
  // Level -5 is used here because the piped encodes below also pass -5. With another level the
  // bytes could not be compared.
  ASSERT_EQ(run({"c", "a.ppm", "a.kivor", "-5"}).exit_code, 0);
  ASSERT_EQ(run({"c", "b.pam", "b.kivor"}).exit_code, 0);
  // The PNG and the BMP are made from a.kivor, so all three inputs hold the same pixels and must
  // encode to the same file.
  ASSERT_EQ(run({"d", "a.kivor", "a.png"}).exit_code, 0);
  ASSERT_EQ(run({"d", "a.kivor", "a.bmp"}).exit_code, 0);
  // Encoding from standard input, to standard output, at one and four threads.
  for (const char* input : {"a.ppm", "a.png", "a.bmp"}) {
    for (const char* t : {"1", "4"}) {
      const std::string args = std::string(" -5 -t ") + t;
      // The cat on each side makes both standard input and standard output pipes, so the program
      // can neither seek in them nor take a format from a file name.
      ASSERT_EQ(shell("cat " + std::string(input) + " | $P encode -" + args + " -o - | cat > p.kivor"), 0);
      EXPECT_EQ(read_file(at("p.kivor")), read_file(at("a.kivor"))) << input << " threads " << t;
      ASSERT_EQ(shell("cat " + std::string(input) + " | $P c - - -5 | cat > q.kivor"), 0);
      EXPECT_EQ(read_file(at("q.kivor")), read_file(at("a.kivor"))) << input;
    }
  }
  // Decoding from standard input to standard output, in every format.
  const struct { const char* option; const char* file; const char* kivor; } decodes[] = {
      {"", "a.ppm", "a.kivor"},         {"--png", "a.png", "a.kivor"},
      {"--bmp", "a.bmp", "a.kivor"},    {"", "b.pam", "b.kivor"},
      {"--pam", "a.pam", "a.kivor"},
  };
  for (const auto& d : decodes) {
    // d.file + 2 skips "a." or "b.", so "a.png" gives "file.png". The file run has only this
    // ending to show the format, the piped run has the option. Two rows give file.pam, hence -f.
    ASSERT_EQ(run({"d", d.kivor, std::string("file.") + (d.file + 2), "-f"}).exit_code, 0);
    for (const char* t : {"1", "4"}) {
      ASSERT_EQ(shell(std::string("cat ") + d.kivor + " | $P decode - -o - -t " + t + " " +
                      d.option + " | cat > piped"),
                0);
      EXPECT_EQ(read_file(at("piped")), read_file(at(std::string("file.") + (d.file + 2))))
          << d.file << " " << d.option << " threads " << t;
    }
  }
  // Reports go to standard error when the data has standard output.
  EXPECT_EQ(shell("cat a.ppm | $P c - - 2>err | cat > /dev/null && grep -q 'OK -' err"), 0);
  EXPECT_EQ(shell("cat a.kivor | $P test - -q"), 0);
  // The first 500 bytes are a cut file, so the test command must fail with 1. A wrong use of the
  // options, as in the last check of this test, gives 2.
  EXPECT_EQ(shell("head -c 500 a.kivor | $P test - -q 2>/dev/null"), 1);
  EXPECT_EQ(shell("cat a.kivor | $P info - | grep -q '200 x 140'"), 0);
  EXPECT_EQ(shell("cat a.ppm | $P encode - -q 2>/dev/null"), 2) << "standard input needs -o";
}

TEST_F(SafetyTest, ImageDataNeverGoesToATerminal) {
  if (!test::pty_available()) GTEST_SKIP() << "no pseudo-terminals";
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  ProgramOptions o;
  o.cwd = dir_;
  // A width asks the runner for a pseudo-terminal, so "-o -" points at a terminal. With captured
  // output the program would have no reason to refuse.
  o.tty_columns = 80;
  const ProgramResult r = test::run_program_binary({"encode", "a.ppm", "-o", "-"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: refusing to write image data to a terminal\n"
                   "(kivor_avx2 --help for the options)\n");
}

// Report lines without their times and speeds, which vary from run to run.
std::string without_times(const std::string& s) {
  // The spaces before a number are taken too, since padding changes with its width: "   0.25 s"
  // and " 12.50 s" both become " # s".
  return std::regex_replace(s, std::regex(" *[0-9.]+ (s|MB/s)"), " # $1");
}

TEST_F(SafetyTest, JobsReportInInputOrderAsOneJobDoes) {
  mkdir(at("in").c_str(), 0777);
  const char* names[] = {"smooth-c1-d8-1000x200.pgm", "mixed-c3-d8-200x140.ppm",
                         "grad-c3-d16-130x70.ppm", "smooth-c4-d8-129x65.pam",
                         "noise-c2-d8-3x300.pam", "flat-c1-d8-1x1.pgm"};
  int k = 0;
  // The leading digit fixes the order by name, whatever the fixtures are called. "3-broken.ppm"
  // sorts before "3smooth" because '-' comes before letters, so the bad file has good ones on both
  // sides.
  for (const char* n : names) copy_fixture(n, "in/" + std::to_string(k++) + std::string(n));
  write_file(at("in/3-broken.ppm"), "P6\n");  // fails in the middle of the batch
  const ProgramResult one = run({"encode", "in", "-o", "one/"});
  // Two workers: more inputs than the window holds, so its slots are reused.
  const ProgramResult many = run({"encode", "in", "-o", "many/", "-j", "2"});
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(many.exit_code, 1);
  // The error text carries no times and is compared as it is. Only the report on standard output
  // needs without_times.
  EXPECT_EQ(many.err, one.err);
  std::string expected = without_times(one.out);
  EXPECT_EQ(without_times(many.out), expected);
  for (int i = 0; i < 6; ++i) {
    // Rebuilds the output's name from the numbered input by dropping the ending after the last
    // dot: "0smooth-c1-d8-1000x200.pgm" gives "0smooth-c1-d8-1000x200". The broken input has no
    // output and is not in the list.
    const std::string stem = std::to_string(i) + std::string(names[i]).substr(0, std::string(names[i]).rfind('.'));
    EXPECT_EQ(read_file(at("many/" + stem + ".kivor")), read_file(at("one/" + stem + ".kivor"))) << stem;
  }
  // Verifying writes nothing, so inputs never wait for each other's outputs.
  const ProgramResult test_one = run({"test", "many"});
  const ProgramResult test_many = run({"test", "many", "-j", "2"});
  EXPECT_EQ(test_many.exit_code, 0);
  EXPECT_EQ(without_times(test_many.out), without_times(test_one.out));
  // Two inputs naming one output: the second still finds it written.
  write_file(at("x.ppm"), read_file(kFixtures + "mixed-c3-d8-200x140.ppm"));
  // The two spellings differ as text but lead to the same x.kivor. -f allows replacing an older
  // file, not one that this same run has written.
  const ProgramResult twice = run({"encode", "x.ppm", "./x.ppm", "-j", "2", "-f"});
  EXPECT_EQ(twice.err, "error: ./x.kivor: output already written in this run\n");
}

TEST_F(SafetyTest, JsonLinesAreValidJsonForEveryCommand) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  write_file(at("bad\x1b[31m\".ppm"), "P6\n");
  // Each line goes to the parser by itself. IFS= and read -r keep spaces and backslashes as they
  // are, or the escapes would be damaged before the check. "exit 9" ends the loop, the last part
  // of the pipe, so a bad line gives a status other than 0.
  const std::string json_check =
      " | while IFS= read -r line; do printf '%s' \"$line\" | python3 -m json.tool >/dev/null || exit 9; done";
  EXPECT_EQ(shell("$P encode a.ppm 'bad\x1b[31m\".ppm' --json" + json_check), 0);
  // The check above also passes when no line comes at all, so the lines are counted here: one for
  // the file and one for the totals. -x makes grep match the whole count, so 12 would not pass as
  // 2.
  EXPECT_EQ(shell("$P encode a.ppm --json -f | grep -c '\"type\"' | grep -qx 2"), 0);
  EXPECT_EQ(shell("$P decode a.kivor -f --json" + json_check), 0);
  EXPECT_EQ(shell("$P test a.kivor missing.kivor --json" + json_check), 0);
  EXPECT_EQ(shell("$P info a.kivor --json" + json_check), 0);
  EXPECT_EQ(shell("$P info a.kivor --json | head -1 | grep -Eq '\"width\": ?200'"), 0);
}

TEST_F(SafetyTest, OutputsKeepTheModeAndTimeOfTheirInput) {
  copy_fixture("mixed-c3-d8-200x140.ppm", "a.ppm");
  // 0640 differs from the 0644 or 0664 that a new file gets under the usual umasks, so a mode that
  // was not carried over would show.
  ASSERT_EQ(chmod(at("a.ppm").c_str(), 0640), 0);
  ASSERT_EQ(shell("touch -d '2001-02-03 04:05:06' a.ppm"), 0);
  struct stat in {}, out {};
  ASSERT_EQ(stat(at("a.ppm").c_str(), &in), 0);
  ASSERT_EQ(run({"c", "a.ppm", "a.kivor"}).exit_code, 0);
  ASSERT_EQ(stat(at("a.kivor").c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
  EXPECT_EQ(out.st_mtim.tv_sec, in.st_mtim.tv_sec);
  // The time passes through two steps: a.kivor took it from a.ppm, and b.ppm now takes it from
  // a.kivor.
  ASSERT_EQ(run({"d", "a.kivor", "b.ppm"}).exit_code, 0);
  ASSERT_EQ(stat(at("b.ppm").c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
  EXPECT_EQ(out.st_mtim.tv_sec, in.st_mtim.tv_sec);
  ASSERT_EQ(run({"c", "a.ppm", "c.kivor", "--no-keep-time"}).exit_code, 0);
  ASSERT_EQ(stat(at("c.kivor").c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
  // The option drops only the time, the mode above is still kept. The input is dated 2001, so a
  // file stamped now is far more than an hour newer.
  EXPECT_GT(out.st_mtim.tv_sec, in.st_mtim.tv_sec + 3600);
}

TEST_F(SafetyTest, ConcurrentRunsToOneNameLeaveAWholeFile) {
  copy_fixture("smooth-c1-d8-1000x200.pgm", "a.pgm");
  for (int round = 0; round < 3; ++round) {
    // A plain "wait" returns 0 whatever the background jobs return, so the proof lies in the two
    // checks that follow. All twenty runs encode the same input, so whichever finishes last must
    // leave a valid file.
    ASSERT_EQ(shell("for i in $(seq 20); do $P encode -f -q a.pgm -o same.kivor & done; wait"), 0);
    EXPECT_EQ(run({"test", "same.kivor"}).exit_code, 0) << round;
    EXPECT_EQ(temporary_files("same.kivor"), 0) << round;
  }
}

}  // namespace
}  // namespace kivor
