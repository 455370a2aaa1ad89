// The argument scan on its own: what each option sets, the short form, and
// which arguments are file names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"

namespace kivor {
namespace {

// Holds what one scan left behind. The file names are copied into strings, while s keeps raw
// pointers such as output_path. A test that reads those pointers must therefore keep its argument
// strings alive until the check is done.
struct Scan {
  ScanOutcome outcome;
  RunSettings s;
  std::vector<std::string> files;
  std::string message;
};

// Builds an argv-like list with the program name in front and runs the scan on it. The processor
// count is passed in rather than read from the machine, and its default of 6 differs from the
// default of 1 thread, so "auto" cannot be mistaken for an option that was ignored.
Scan scan(std::vector<const char*> args, int processors = 6) {
  args.insert(args.begin(), "kivor_avx2");
  // One slot for each argument, program name included, so the names fit even when every argument
  // is one.
  std::vector<const char*> files(args.size());
  Scan r;
  // If the scan leaves the count unset, -1 makes the copy loop below run zero times.
  int n = -1;
  char message[kMessageCapacity];
  r.outcome = scan_arguments(static_cast<int>(args.size()), args.data(), processors, &r.s,
                             files.data(), &n, message);
  for (int i = 0; i < n; ++i) r.files.push_back(files[i]);
  // The buffer is read after every outcome, success included, so the scan has to leave a
  // terminated string in it even when there is nothing to report.
  r.message = message;
  return r;
}

TEST(ArgumentScan, CommandWords) {
  struct Case {
    const char* word;
    Command command;
    bool short_form;
  };
  // "c" and "d" are more than abbreviations: they set short_form, which changes how a second name
  // is read. "t" means test without setting it.
  for (const Case& c : {Case{"encode", Command::kEncode, false}, Case{"c", Command::kEncode, true},
                        Case{"decode", Command::kDecode, false}, Case{"d", Command::kDecode, true},
                        Case{"test", Command::kTest, false}, Case{"t", Command::kTest, false},
                        Case{"info", Command::kInfo, false}}) {
    // The extra "x" is needed because a command without a file name ends in "no input file"
    // instead of kRun.
    const Scan r = scan({c.word, "x"});
    ASSERT_EQ(r.outcome, ScanOutcome::kRun) << c.word;
    EXPECT_EQ(r.s.command, c.command) << c.word;
    EXPECT_EQ(r.s.short_form, c.short_form) << c.word;
  }
  // As the first word, help and version decide the outcome, whatever follows them.
  EXPECT_EQ(scan({"--help", "encode"}).outcome, ScanOutcome::kHelpOut);
  EXPECT_EQ(scan({"-h"}).outcome, ScanOutcome::kHelpOut);
  EXPECT_EQ(scan({"--version"}).outcome, ScanOutcome::kVersion);
}

TEST(ArgumentScan, DefaultsAndEveryOption) {
  Scan r = scan({"encode", "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_EQ(r.s.level, 2);
  // level_given keeps the default 2 apart from an explicit -2. The checks for a second level and
  // for a level outside encode depend on that difference.
  EXPECT_FALSE(r.s.level_given);
  EXPECT_EQ(r.s.threads, 1);
  EXPECT_FALSE(r.s.overwrite || r.s.quiet || r.s.recursive || r.s.skip_exists_check);
  // nullptr means that no output was named. An empty string is a different state, which an
  // explicit empty argument after --output can produce.
  EXPECT_EQ(r.s.output_path, nullptr);
  EXPECT_EQ(r.s.output_extension, nullptr);
  EXPECT_EQ(r.s.jobs, 1);
  EXPECT_FALSE(r.s.json);
  EXPECT_TRUE(r.s.keep_time);

  // Options and names are interleaved on purpose. The 12 after -t and the names after -o must be
  // consumed as values, leaving just a and b as files in their given order.
  r = scan({"encode", "-f", "a", "-q", "--recursive", "-5", "-t", "12", "b", "-o", "o1", "-o",
            "o2"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_TRUE(r.s.overwrite && r.s.quiet && r.s.recursive && r.s.level_given);
  EXPECT_EQ(r.s.level, 5);
  EXPECT_EQ(r.s.threads, 12);
  EXPECT_STREQ(r.s.output_path, "o2");  // a later -o replaces an earlier one
  EXPECT_EQ(r.files, (std::vector<std::string>{"a", "b"}));

  // The 7 is a single digit, so the first --png takes it as its level. The x and y that follow
  // --bmp and the second --png are not digits and become files. The extension goes from .png to
  // .bmp and back to .png.
  r = scan({"decode", "--png", "7", "--bmp", "x", "--png", "y"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_STREQ(r.s.output_extension, ".png");
  EXPECT_EQ(r.s.png_level, 0);  // the later --png sets its own level
  EXPECT_EQ(r.files, (std::vector<std::string>{"x", "y"}));

  // Two digits are not a PNG level, so 10 is a file name. The --pam after it then replaces the
  // extension.
  r = scan({"decode", "--png", "10", "--pam"});
  EXPECT_STREQ(r.s.output_extension, ".pam");
  EXPECT_EQ(r.files, (std::vector<std::string>{"10"}));
}

// -t and -j read their values alike; the long forms take the value attached
// with "=" or as the next argument.
TEST(ArgumentScan, ThreadAndJobValues) {
  // One value with the processor count to scan it under and the count it should give. Each row is
  // tried in every spelling that can carry it.
  struct Case {
    const char* value;  // nullptr: the option is the last argument
    int processors;
    int count;  // 0: usage error
  };
  // An automatic count follows the processors but stops at 64, so 100 processors give 64. An
  // explicit count is not tied to them: 8 is accepted with 6 processors. Leading space and a plus
  // sign pass, trailing text does not, and "00" is refused although "0" means automatic.
  const Case cases[] = {
      {"auto", 6, 6}, {"0", 100, 64}, {"auto", 3, 3},  {"8", 6, 8},   {"64", 6, 64},
      {" +7", 6, 7},  {"65", 6, 0},   {"00", 6, 0},    {"-1", 6, 0},  {"", 6, 0},
      {"3 ", 6, 0},   {"99999999999999999999", 6, 0},  {"0x10", 6, 0}, {"1.5", 6, 0},
      {nullptr, 6, 0},
  };
  // The member pointer lets the same loop check either setting. The message names the short letter
  // even when the long word was used.
  struct Option {
    const char* letter;
    const char* word;
    int RunSettings::*field;
    const char* message;
  };
  for (const Option& o : {Option{"-t", "--threads", &RunSettings::threads,
                                 "-t needs a number in 1..64, or auto (all cores)"},
                          Option{"-j", "--jobs", &RunSettings::jobs,
                                 "-j needs a number in 1..64, or auto (all cores)"}}) {
    for (const Case& c : cases) {
      // A std::string must not be built from a null pointer, so the row without a value uses an
      // empty one here and is told apart again below.
      const std::string v = c.value != nullptr ? c.value : "";
      // The argument lists below hold bare pointers into these two strings, so both have to
      // outlive the scans in the inner loop.
      const std::string attached = std::string(o.letter) + v;
      const std::string with_equals = std::string(o.word) + "=" + v;
      std::vector<std::vector<const char*>> forms;
      if (c.value != nullptr) {
        forms = {{"encode", "a", o.letter, c.value}, {"encode", "a", o.word, c.value},
                 {"encode", "a", with_equals.c_str()}};
        // With an empty value the attached form would be the bare letter, which is the case of an
        // option with no value that the nullptr row already covers.
        if (!v.empty()) forms.push_back({"encode", "a", attached.c_str()});
      } else {
        forms = {{"encode", "a", o.letter}, {"encode", "a", o.word}};
      }
      for (const std::vector<const char*>& args : forms) {
        const Scan r = scan(args, c.processors);
        // Labels a failure with the option and, where the value is a separate argument, that value
        // too. Forms with the value attached have just three arguments, hence the size check.
        const std::string what = std::string(args[2]) + (args.size() > 3 ? args[3] : "");
        if (c.count == 0) {
          EXPECT_EQ(r.outcome, ScanOutcome::kUsageError) << what;
          EXPECT_EQ(r.message, o.message) << what;
        } else {
          ASSERT_EQ(r.outcome, ScanOutcome::kRun) << what;
          EXPECT_EQ(r.s.*o.field, c.count) << what;
          // Both settings start at 1, so a value of 8 must give 8 + 1 = 9. If one option wrote
          // both fields the sum would be 16.
          EXPECT_EQ(r.s.threads + r.s.jobs, c.count + 1) << what;  // the other stays 1
        }
      }
    }
  }
}

TEST(ArgumentScan, LongFormsMeanTheirShortOnes) {
  Scan r = scan({"encode", "--quiet", "--force", "--recursive", "--level", "4", "--output",
                 "o.kivor", "--json", "--no-keep-time", "--meta", "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun) << r.message;
  EXPECT_TRUE(r.s.quiet && r.s.overwrite && r.s.recursive && r.s.json && r.s.level_given);
  EXPECT_FALSE(r.s.keep_time);
  EXPECT_TRUE(r.s.keep_meta);
  // The default for keep_meta is checked here, since the test of the defaults does not look at it.
  EXPECT_FALSE(scan({"encode", "a"}).s.keep_meta);
  EXPECT_EQ(r.s.level, 4);
  EXPECT_STREQ(r.s.output_path, "o.kivor");
  EXPECT_EQ(r.files, (std::vector<std::string>{"a"}));

  r = scan({"encode", "--level=0", "--output=x.kivor", "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun) << r.message;
  // Level 0 is a real level, so it must come through as 0 and not fall back to the default of 2.
  EXPECT_EQ(r.s.level, 0);
  EXPECT_STREQ(r.s.output_path, "x.kivor");
  // The value after "=" is all of the rest, "=" included.
  EXPECT_STREQ(scan({"encode", "--output=a=b", "a"}).s.output_path, "a=b");
  // A next argument is taken whatever it looks like, as after -o.
  EXPECT_STREQ(scan({"encode", "--output", "--", "a"}).s.output_path, "--");
  // An empty name passes as a separate argument, whereas "--output=" with nothing after the sign
  // is refused in the table below.
  EXPECT_STREQ(scan({"encode", "--output", "", "a"}).s.output_path, "");

  // Long words must match exactly: longer words such as --outputs, other letter case, and "=" on a
  // flag are all unknown options. A level out of range, as in --level=12, gets the range message,
  // while the short -12 is an unknown option. Repeating the same level, as -3 and --level=3, is
  // still an error.
  const struct {
    std::vector<const char*> args;
    const char* message;
  } errors[] = {
      {{"encode", "a", "--output"}, "-o needs a file or folder name"},
      {{"encode", "--output=", "a"}, "-o needs a file or folder name"},
      {{"encode", "--level", "7", "a"}, "levels are -0 .. -6"},
      {{"encode", "--level=12", "a"}, "levels are -0 .. -6"},
      {{"encode", "--level=", "a"}, "levels are -0 .. -6"},
      {{"encode", "a", "--level"}, "levels are -0 .. -6"},
      {{"encode", "--level", "x", "a"}, "levels are -0 .. -6"},
      {{"encode", "-3", "--level=3", "a"}, "more than one level given"},
      {{"decode", "--level", "1", "a"}, "a level is for encode only"},
      {{"encode", "--quiet=yes", "a"}, "unknown option --quiet=yes"},
      {{"encode", "--outputs", "x", "a"}, "unknown option --outputs"},
      {{"encode", "--png=5", "a"}, "unknown option --png=5"},
      {{"encode", "--Quiet", "a"}, "unknown option --Quiet"},
      {{"encode", "--version", "a"}, "unknown option --version"},
      {{"encode", "-V", "a"}, "unknown option -V"},
      {{"encode", "--metadata", "a"}, "unknown option --metadata"},
      {{"encode", "--meta=1", "a"}, "unknown option --meta=1"},
  };
  for (const auto& e : errors) {
    r = scan(e.args);
    EXPECT_EQ(r.outcome, ScanOutcome::kUsageError) << e.args[1];
    EXPECT_EQ(r.message, e.message) << e.args[1];
  }
  // The same -V that is an unknown option after a command is accepted as the first word.
  EXPECT_EQ(scan({"-V"}).outcome, ScanOutcome::kVersion);
  EXPECT_EQ(scan({"-V", "encode", "a"}).outcome, ScanOutcome::kVersion);
}

TEST(ArgumentScan, FlagLettersShareAWord) {
  // Letters may come in any order and may repeat, and one digit among them is a level: -rf5 sets
  // recursive, overwrite and level 5.
  const struct {
    const char* word;
    bool quiet, overwrite, recursive;
    int level;  // -1: none given
  } ok[] = {
      {"-qf", true, true, false, -1}, {"-fq", true, true, false, -1},
      {"-rf5", false, true, true, 5}, {"-5qf", true, true, false, 5},
      {"-q0", true, false, false, 0}, {"-rrr", false, false, true, -1},
      {"-6q", true, false, false, 6},
      {"-f", false, true, false, -1}, {"-3", false, false, false, 3},
  };
  for (const auto& c : ok) {
    const Scan r = scan({"encode", c.word, "a"});
    ASSERT_EQ(r.outcome, ScanOutcome::kRun) << c.word << ": " << r.message;
    EXPECT_EQ(r.s.quiet, c.quiet) << c.word;
    EXPECT_EQ(r.s.overwrite, c.overwrite) << c.word;
    EXPECT_EQ(r.s.recursive, c.recursive) << c.word;
    // The -q0 row matters here: level 0 must count as given, which a test of the level for
    // non-zero would miss.
    EXPECT_EQ(r.s.level_given, c.level >= 0) << c.word;
    // Without a level in the word the setting keeps its default, so there is nothing from the row
    // to compare.
    if (c.level >= 0) EXPECT_EQ(r.s.level, c.level) << c.word;
  }
  // The message depends on the whole word. In -qf7 the single digit is a level out of range, while
  // -q12 has two digits and is unknown as a whole. The limit of one level spans words, so -2
  // followed by -rf3 fails.
  const struct {
    std::vector<const char*> args;
    const char* message;
  } errors[] = {
      {{"encode", "-qx", "a"}, "unknown option -qx"},
      {{"encode", "-12", "a"}, "unknown option -12"},  // a number, not two levels
      {{"encode", "-q12", "a"}, "unknown option -q12"},
      {{"encode", "-qh", "a"}, "unknown option -qh"},
      {{"encode", "-q-f", "a"}, "unknown option -q-f"},
      {{"encode", "-oout.kivor", "a"}, "unknown option -oout.kivor"},
      {{"encode", "-qf7", "a"}, "levels are -0 .. -6"},
      {{"encode", "-2", "-rf3", "a"}, "more than one level given"},
      {{"encode", "-qt4", "a"}, "-o, -t and -j cannot be combined with other options: -qt4"},
      {{"encode", "-fo", "x", "a"}, "-o, -t and -j cannot be combined with other options: -fo"},
      {{"encode", "-oq", "x", "a"}, "-o, -t and -j cannot be combined with other options: -oq"},
      {{"encode", "-rj", "2", "a"}, "-o, -t and -j cannot be combined with other options: -rj"},
      // A word that starts with t or j is the value attached.
      {{"encode", "-tq", "a"}, "-t needs a number in 1..64, or auto (all cores)"},
      {{"encode", "-jf", "a"}, "-j needs a number in 1..64, or auto (all cores)"},
      {{"decode", "-q2", "a"}, "a level is for encode only"},
  };
  for (const auto& e : errors) {
    const Scan r = scan(e.args);
    EXPECT_EQ(r.outcome, ScanOutcome::kUsageError) << e.args[1];
    EXPECT_EQ(r.message, e.message) << e.args[1];
  }
}

TEST(ArgumentScan, HelpAfterTheCommand) {
  // Help ends the scan where it stands: the bad -x and --level=9 after it are not reported. The
  // vector type is spelled out in each row because a loop over nested braces could not deduce it.
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"help"}, std::vector<const char*>{"help", "encode"},
        std::vector<const char*>{"encode", "--help"}, std::vector<const char*>{"d", "-h"},
        std::vector<const char*>{"info", "x.kivor", "-h", "-x"},
        std::vector<const char*>{"test", "-q", "--help", "--level=9"},
        std::vector<const char*>{"encode", "--level=3", "-t", "2", "-h"}}) {
    EXPECT_EQ(scan(args).outcome, ScanOutcome::kHelpOut) << args.back();
  }
  // An error before it still counts; after "--", or as a value, it is a name.
  EXPECT_EQ(scan({"encode", "-x", "--help"}).message, "unknown option -x");
  Scan r = scan({"encode", "--", "--help", "-h"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_EQ(r.files, (std::vector<std::string>{"--help", "-h"}));
  r = scan({"encode", "-o", "-h", "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_STREQ(r.s.output_path, "-h");
  // Command words are case-sensitive, so "Help" is not taken for "help".
  EXPECT_EQ(scan({"Help"}).message, "unknown command (encode, decode, test, info)");
}

TEST(ArgumentScan, DashIsAName) {
  Scan r = scan({"encode", "-", "-o", "-"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_EQ(r.files, (std::vector<std::string>{"-"}));
  EXPECT_STREQ(r.s.output_path, "-");
  // The second dash becomes the output, as any second name does in the short form, which leaves
  // one input. The -5 after them is still read as a level and does not count as a third name.
  r = scan({"c", "-", "-", "-5"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_EQ(r.files, (std::vector<std::string>{"-"}));
  EXPECT_STREQ(r.s.output_path, "-");
  EXPECT_TRUE(r.s.skip_exists_check);
  // With the long spelling of the output option, a dash is likewise taken as the name.
  r = scan({"d", "-", "--output=-", "--png"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_STREQ(r.s.output_path, "-");
  EXPECT_EQ(scan({"t", "-q", "-"}).files, (std::vector<std::string>{"-"}));
}

// Rows with a message must be refused with exactly that text, and the others must reach kRun.
// Extensions are compared without regard to case, while the message repeats the name as it was
// typed.
TEST(ArgumentScan, OutputNamesOfOtherFormatsAreRefused) {
  // Just the last extension of the last path part counts, so x.jpg.ppm passes and the dot in
  // dir.v2 is ignored. The row with x.tiff and --png shows that an unsupported format is reported
  // before a conflict. The short-form rows show that a second name goes through the same check
  // once it has become the output.
  const struct {
    std::vector<const char*> args;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{"decode", "a.kivor", "-o", "x.jpg"}, "output format not supported: x.jpg"},
      {{"d", "a.kivor", "dir.v2/x.JPEG"}, "output format not supported: dir.v2/x.JPEG"},
      {{"encode", "a.png", "--output=x.Tif"}, "output format not supported: x.Tif"},
      {{"c", "a.png", "x.webp"}, "output format not supported: x.webp"},
      {{"decode", "a.kivor", "-o", "x.tiff", "--png"}, "output format not supported: x.tiff"},
      {{"decode", "-o", "x.gif", "a"}, "output format not supported: x.gif"},
      {{"decode", "-o", "x.jxl", "a"}, "output format not supported: x.jxl"},
      {{"decode", "-o", "x.AVIF", "a"}, "output format not supported: x.AVIF"},
      {{"decode", "-o", "x.heic", "a"}, "output format not supported: x.heic"},
      {{"decode", "--png", "-o", "x.bmp", "a"}, "--png conflicts with the output name x.bmp"},
      {{"decode", "--bmp", "-o", "x.ppm", "a"}, "--bmp conflicts with the output name x.ppm"},
      {{"decode", "--pam", "-o", "x.PGM", "a"}, "--pam conflicts with the output name x.PGM"},
      {{"d", "a.kivor", "x.png", "--bmp"}, "--bmp conflicts with the output name x.png"},
      {{"decode", "--png", "9", "-o", "x.pnm", "a"}, "--png conflicts with the output name x.pnm"},
      // The last of --png, --bmp, --pam counts, and its own extension matches.
      {{"decode", "--bmp", "--png", "-o", "x.PNG", "a"}, nullptr},
      {{"decode", "--pam", "-o", "x.pam", "a"}, nullptr},
      // Names that are not image files, folders, and standard output.
      {{"decode", "--png", "-o", "x.out", "a"}, nullptr},
      {{"decode", "--png", "-o", "out.bmp/", "a"}, nullptr},
      {{"decode", "-o", "jpg", "a"}, nullptr},
      {{"decode", "-o", "x.jpg.ppm", "a"}, nullptr},
      {{"decode", "-o", "x.jpgx", "a"}, nullptr},
      {{"decode", "--bmp", "-o", "-", "a"}, nullptr},
      // Only encode and decode write an output; encode ignores --png.
      {{"test", "-o", "x.jpg", "a"}, nullptr},
      {{"info", "-o", "x.gif", "a"}, nullptr},
      {{"encode", "--png", "-o", "x.bmp", "a"}, nullptr},
      // A short form with three names has no output name.
      {{"c", "a.png", "b.png", "x.jpg"}, nullptr},
  };
  for (const auto& c : cases) {
    const Scan r = scan(c.args);
    const std::string what = c.message != nullptr ? c.message : "accepted";
    if (c.message == nullptr) {
      // In an accepted row the scan's own message is the useful part of a failure, as it says why
      // the name was refused.
      EXPECT_EQ(r.outcome, ScanOutcome::kRun) << r.message;
    } else {
      EXPECT_EQ(r.outcome, ScanOutcome::kUsageError) << what;
      EXPECT_EQ(r.message, c.message);
    }
  }
  // An existing folder of such a name is an output folder, not a file.
  const std::string folder = ::testing::TempDir() + "kv_options_pics.gif";
  // A folder left by an interrupted run is as good as a new one, so EEXIST does not fail the test.
  ASSERT_TRUE(mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST);
  // The .gif name would be refused for a plain file, so kRun here shows that the check looks at
  // the file system and not just at the spelling.
  EXPECT_EQ(scan({"decode", "--png", "-o", folder.c_str(), "a"}).outcome, ScanOutcome::kRun);
  rmdir(folder.c_str());
}

TEST(ArgumentScan, ShortFormTakesTheSecondNameAsOutput) {
  // The -3 at the end is not a name, so there are exactly two names and the second one moves from
  // the inputs to the output.
  Scan r = scan({"c", "in.png", "out.kivor", "-3"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_STREQ(r.s.output_path, "out.kivor");
  EXPECT_TRUE(r.s.skip_exists_check);
  EXPECT_EQ(r.files, (std::vector<std::string>{"in.png"}));

  // Other counts, an explicit -o, or the long command word change nothing.
  for (const std::vector<const char*>& args :
       {std::vector<const char*>{"c", "a.png", "b.png", "c.png"},
        std::vector<const char*>{"d", "a.kivor", "b.ppm", "-o", "x"},
        std::vector<const char*>{"encode", "a.png", "b.png"},
        std::vector<const char*>{"t", "a.kivor", "b.kivor"}}) {
    r = scan(args);
    ASSERT_EQ(r.outcome, ScanOutcome::kRun);
    EXPECT_FALSE(r.s.skip_exists_check) << args[0];
    // With the output rule not applied, the second name has to stay among the inputs. For the row
    // with -o that means b.ppm is an input too.
    EXPECT_GE(r.files.size(), 2u) << args[0];
  }
}

TEST(ArgumentScan, FileNamesAfterDoubleDashAndDashAlone) {
  // The first "--" ends the options and is dropped. The second one comes after it and is therefore
  // a name, as are -f and -5, which set nothing. The dash before it was a name already.
  const Scan r = scan({"encode", "-", "--", "-f", "--", "-5"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_FALSE(r.s.overwrite);
  EXPECT_FALSE(r.s.level_given);
  EXPECT_EQ(r.files, (std::vector<std::string>{"-", "-f", "--", "-5"}));
}

TEST(ArgumentScan, UnknownOptionMessageIsCutAtWholeCharacters) {
  // "unknown option -" is 16 bytes: 239 bytes of the argument fit, which
  // would end inside the 120th two-byte letter.
  std::string arg = "-";
  for (int i = 0; i < 200; ++i) arg += "\xc3\xa9";
  const Scan r = scan({"encode", arg.c_str(), "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kUsageError);
  // The prefix "unknown option " is 15 bytes, the dash 1 and 119 letters 238, which makes 254. The
  // last free byte stays unused because half a letter would be broken UTF-8.
  EXPECT_EQ(r.message, "unknown option " + arg.substr(0, 1 + 2 * 119));
  // Single-byte letters can be cut anywhere: 15 + 301 = 316 bytes are shortened to exactly 255.
  std::string ascii = "-" + std::string(300, 'z');
  EXPECT_EQ(scan({"encode", ascii.c_str(), "a"}).message,
            ("unknown option " + ascii).substr(0, 255));
}

TEST(ArgumentScan, TheFirstErrorStopsTheScan) {
  // Both -9 and -x are wrong, and the message is about the one that comes first.
  const Scan r = scan({"encode", "-9", "-x", "a"});
  EXPECT_EQ(r.outcome, ScanOutcome::kUsageError);
  EXPECT_EQ(r.message, "levels are -0 .. -6");
  // The whole-line checks come after the scan: no file before a level for decode.
  EXPECT_EQ(scan({"decode", "-2"}).message, "no input file");
  EXPECT_EQ(scan({"info", "-1", "x"}).message, "a level is for encode only");
}

}  // namespace
}  // namespace kivor
