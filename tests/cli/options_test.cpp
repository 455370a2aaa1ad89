// The argument scan on its own: what each option sets, the short form, and
// which arguments are file names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"

namespace kivor {
namespace {

struct Scan {
  ScanOutcome outcome;
  RunSettings s;
  std::vector<std::string> files;
  std::string message;
};

Scan scan(std::vector<const char*> args, int processors = 6) {
  args.insert(args.begin(), "kivor_avx2");
  std::vector<const char*> files(args.size());
  Scan r;
  int n = -1;
  char message[kMessageCapacity];
  r.outcome = scan_arguments(static_cast<int>(args.size()), args.data(), processors, &r.s,
                             files.data(), &n, message);
  for (int i = 0; i < n; ++i) r.files.push_back(files[i]);
  r.message = message;
  return r;
}

TEST(ArgumentScan, CommandWords) {
  struct Case {
    const char* word;
    Command command;
    bool short_form;
  };
  for (const Case& c : {Case{"encode", Command::kEncode, false}, Case{"c", Command::kEncode, true},
                        Case{"decode", Command::kDecode, false}, Case{"d", Command::kDecode, true},
                        Case{"test", Command::kTest, false}, Case{"t", Command::kTest, false},
                        Case{"info", Command::kInfo, false}}) {
    const Scan r = scan({c.word, "x"});
    ASSERT_EQ(r.outcome, ScanOutcome::kRun) << c.word;
    EXPECT_EQ(r.s.command, c.command) << c.word;
    EXPECT_EQ(r.s.short_form, c.short_form) << c.word;
  }
  EXPECT_EQ(scan({"--help", "encode"}).outcome, ScanOutcome::kHelpOut);
  EXPECT_EQ(scan({"-h"}).outcome, ScanOutcome::kHelpOut);
  EXPECT_EQ(scan({"--version"}).outcome, ScanOutcome::kVersion);
}

TEST(ArgumentScan, DefaultsAndEveryOption) {
  Scan r = scan({"encode", "a"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_EQ(r.s.level, 2);
  EXPECT_FALSE(r.s.level_given);
  EXPECT_EQ(r.s.threads, 1);
  EXPECT_FALSE(r.s.overwrite || r.s.quiet || r.s.recursive || r.s.skip_exists_check);
  EXPECT_EQ(r.s.output_path, nullptr);
  EXPECT_EQ(r.s.output_extension, nullptr);

  r = scan({"encode", "-f", "a", "-q", "--recursive", "-5", "-t", "12", "b", "-o", "o1", "-o",
            "o2"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_TRUE(r.s.overwrite && r.s.quiet && r.s.recursive && r.s.level_given);
  EXPECT_EQ(r.s.level, 5);
  EXPECT_EQ(r.s.threads, 12);
  EXPECT_STREQ(r.s.output_path, "o2");  // a later -o replaces an earlier one
  EXPECT_EQ(r.files, (std::vector<std::string>{"a", "b"}));

  r = scan({"decode", "--png", "7", "--bmp", "x", "--png", "y"});
  ASSERT_EQ(r.outcome, ScanOutcome::kRun);
  EXPECT_STREQ(r.s.output_extension, ".png");
  EXPECT_EQ(r.s.png_level, 0);  // the later --png sets its own level
  EXPECT_EQ(r.files, (std::vector<std::string>{"x", "y"}));

  r = scan({"decode", "--png", "10", "--pam"});
  EXPECT_STREQ(r.s.output_extension, ".pam");
  EXPECT_EQ(r.files, (std::vector<std::string>{"10"}));
}

TEST(ArgumentScan, ThreadValues) {
  struct Case {
    std::vector<const char*> args;
    int processors;
    int threads;  // 0: usage error
  };
  const Case cases[] = {
      {{"-t", "auto"}, 6, 6},    {{"-t", "0"}, 100, 64},  {{"-tauto"}, 3, 3},
      {{"-t8"}, 6, 8},           {{"-t", "64"}, 6, 64},   {{"-t", " +7"}, 6, 7},
      {{"-t", "65"}, 6, 0},      {{"-t", "00"}, 6, 0},    {{"-t", "-1"}, 6, 0},
      {{"-t", ""}, 6, 0},        {{"-t", "3 "}, 6, 0},    {{"-t", "99999999999999999999"}, 6, 0},
      {{"-t", "0x10"}, 6, 0},    {{"-t", "1.5"}, 6, 0},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = {"encode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("a");
    const Scan r = scan(args, c.processors);
    const std::string what = std::string(c.args.back());
    if (c.threads == 0) {
      EXPECT_EQ(r.outcome, ScanOutcome::kUsageError) << what;
      EXPECT_EQ(r.message, "-t needs a number in 1..64, or auto (all cores)") << what;
    } else {
      ASSERT_EQ(r.outcome, ScanOutcome::kRun) << what;
      EXPECT_EQ(r.s.threads, c.threads) << what;
    }
  }
}

TEST(ArgumentScan, ShortFormTakesTheSecondNameAsOutput) {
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
    EXPECT_GE(r.files.size(), 2u) << args[0];
  }
}

TEST(ArgumentScan, FileNamesAfterDoubleDashAndDashAlone) {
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
  EXPECT_EQ(r.message, "unknown option " + arg.substr(0, 1 + 2 * 119));
  std::string ascii = "-" + std::string(300, 'q');
  EXPECT_EQ(scan({"encode", ascii.c_str(), "a"}).message,
            ("unknown option " + ascii).substr(0, 255));
}

TEST(ArgumentScan, TheFirstErrorStopsTheScan) {
  const Scan r = scan({"encode", "-9", "-x", "a"});
  EXPECT_EQ(r.outcome, ScanOutcome::kUsageError);
  EXPECT_EQ(r.message, "levels are -0 .. -5");
  // The whole-line checks come after the scan: no file before a level for decode.
  EXPECT_EQ(scan({"decode", "-2"}).message, "no input file");
  EXPECT_EQ(scan({"info", "-1", "x"}).message, "a level is for encode only");
}

}  // namespace
}  // namespace kivor
