// Input collection on a temporary folder tree, pattern matching, name order,
// output names, the output folder decision and the overwrite rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/inputs.h"
#include "cli/program_runner.h"

namespace kivor {
namespace {

using test::is_dir;
using test::make_temp_dir;
using test::remove_tree;
using test::write_file;

// Plain copies of an InputList, so that whole results can be compared with one EXPECT_EQ after the
// list itself is gone.
struct Collected {
  std::vector<std::string> paths;
  std::vector<uint64_t> prefixes;
};

// Expects success for every call, also when a name is missing or a pattern matches nothing: such
// names are passed on in the list and not reported here.
Collected collect(const RunSettings& s, const std::vector<const char*>& names) {
  InputList list;
  EXPECT_EQ(collect_inputs(s, names.data(), static_cast<int>(names.size()), &list), kOk);
  Collected c;
  for (uint64_t i = 0; i < list.count; ++i) {
    c.paths.push_back(list.path(i));
    c.prefixes.push_back(list.prefix(i));
  }
  return c;
}

// Runs each test inside a fresh folder, so that relative names work.
class TreeTest : public ::testing::Test {
 protected:
  // The old working folder is saved before the move, because TearDown needs it to get back out. A
  // failed ASSERT here keeps the test body from running in the wrong folder.
  void SetUp() override {
    dir_ = make_temp_dir("inputs");
    ASSERT_TRUE(getcwd(old_cwd_, sizeof old_cwd_) != nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process does not stay in a working folder that
    // no longer exists.
    EXPECT_EQ(chdir(old_cwd_), 0);
    remove_tree(dir_);
  }
  // One byte of content is enough, since the tests on this fixture look at names and file identity
  // and never decode an image.
  static void files(std::initializer_list<const char*> names) {
    for (const char* n : names) write_file(n, "x");
  }
  // mkdir makes a single level, so a parent has to be listed before its children. A failed ASSERT
  // ends this helper only, not the test that calls it.
  static void folders(std::initializer_list<const char*> names) {
    for (const char* n : names) ASSERT_EQ(mkdir(n, 0777), 0) << n;
  }
  std::string dir_;
  char old_cwd_[4096];
};

TEST_F(TreeTest, FolderArgumentsInNameOrder) {
  folders({"shots", "shots/x", "shots/x/deep", "shots/.hidden"});
  files({"shots/b.png", "shots/A.PNG", "shots/notes.txt", "shots/x/c.bmp", "shots/x/deep/d.pgm",
         "shots/.hidden/e.ppm", "shots/Z.pam", "shots/x/a.kivor"});
  RunSettings s;
  // Without recursion only the folder's own files count, and notes.txt drops out for its
  // extension. The order ignores case: by plain bytes "Z.pam" would come before "b.png". Each
  // prefix is 6, the length of "shots/".
  Collected c = collect(s, {"shots"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"shots/A.PNG", "shots/b.png", "shots/Z.pam"}));
  EXPECT_EQ(c.prefixes, (std::vector<uint64_t>{6, 6, 6}));

  s.recursive = true;
  // The trailing slash must not be doubled in the joined paths.
  c = collect(s, {"shots/"});
  // Own files first, then each subfolder in name order (".hidden" sorts first).
  EXPECT_EQ(c.paths, (std::vector<std::string>{"shots/A.PNG", "shots/b.png", "shots/Z.pam",
                                               "shots/.hidden/e.ppm", "shots/x/c.bmp",
                                               "shots/x/deep/d.pgm"}));
  // Six entries of value 6: the prefix stays that of the named folder even for files two levels
  // further down, which lets an output folder repeat the subfolders.
  EXPECT_EQ(c.prefixes, (std::vector<uint64_t>(6, 6)));

  // The command decides which extensions a folder search picks up, so the same tree now yields its
  // one .kivor file and none of the images.
  s.command = Command::kTest;
  c = collect(s, {"shots"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"shots/x/a.kivor"}));
}

TEST_F(TreeTest, NamesThatDifferOnlyInCaseFollowTheirBytes) {
  folders({"c"});
  // Created in an order that neither the listing nor its reverse sorts.
  files({"c/a.png", "c/A.PNG", "c/a.PNG", "c/A.png"});
  RunSettings s;
  // The folder and the pattern each find the same four files, and the list keeps both sets:
  // duplicates between arguments are not removed. Ignoring case, the four names are equal, so only
  // a second comparison by bytes gives a fixed order: 'A' (0x41) before 'a' (0x61), then 'P'
  // before 'p'.
  const Collected c = collect(s, {"c", "c/*.png"});
  const std::vector<std::string> sorted = {"c/A.PNG", "c/A.png", "c/a.PNG", "c/a.png"};
  std::vector<std::string> twice = sorted;
  twice.insert(twice.end(), sorted.begin(), sorted.end());
  EXPECT_EQ(c.paths, twice);
}

TEST_F(TreeTest, FilesPatternsAndMissingNamesInArgumentOrder) {
  folders({"d", "d/sub"});
  files({"a.png", "ab.png", "abc.png", "B.PNG", "t.txt", "d/q1.png", "d/q22.png", "d/sub/q3.png",
         "noext"});
  RunSettings s;
  // A plain name is taken as it stands, with or without a known extension, whether it exists or
  // not. Patterns look only for known extensions: "*.txt" finds nothing although t.txt is there,
  // and a pattern without a result stays in the list as typed. "ab.png" appears twice, once for
  // each pattern that matches it.
  Collected c = collect(s, {"noext", "a?.png", "*.PNG", "*.txt", "zz*.png", "d/q?.png",
                            "missing.png", "d/sub/q3.png"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"noext", "ab.png", "a.png", "ab.png", "abc.png",
                                               "B.PNG", "*.txt", "zz*.png", "d/q1.png",
                                               "missing.png", "d/sub/q3.png"}));
  // The prefix is the length of the folder part: 2 for "d/", 6 for "d/sub/", and 0 for a name
  // without a folder.
  EXPECT_EQ(c.prefixes, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 6}));

  // A pattern with -r also searches the subfolders of its folder.
  s.recursive = true;
  // The file found in d/sub keeps prefix 2, the length of the pattern's own folder part, and not
  // the 6 it gets when named directly.
  c = collect(s, {"d/q*"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"d/q1.png", "d/q22.png", "d/sub/q3.png"}));
  EXPECT_EQ(c.prefixes, (std::vector<uint64_t>{2, 2, 2}));
}

TEST_F(TreeTest, FolderNamesEndingInABackslash) {
  // "\\" separates names, yet a joined path needs "/" to reach inside the folder.
  folders({"b\\"});
  // A backslash is an ordinary name character to the file system here, so the folder's real name
  // has two characters, and with the added slash the prefix is 3.
  files({"b\\/q.png"});
  RunSettings s;
  for (const char* arg : {"b\\", "b\\*.png"}) {
    const Collected c = collect(s, {arg});
    EXPECT_EQ(c.paths, (std::vector<std::string>{"b\\/q.png"})) << arg;
    EXPECT_EQ(c.prefixes, (std::vector<uint64_t>{3})) << arg;
  }
}

TEST_F(TreeTest, LinkLoopsEndTheWalk) {
  folders({"top", "top/a"});
  files({"top/a/x.png"});
  // This link leads back to top, a folder the walk is still inside. Following it would list the
  // file again as top/a/up/a/x.png and so on without end.
  ASSERT_EQ(symlink("..", "top/a/up"), 0);
  ASSERT_EQ(symlink("a", "top/same"), 0);  // a second way to the same folder is still walked
  RunSettings s;
  s.recursive = true;
  const Collected c = collect(s, {"top"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"top/a/x.png", "top/same/x.png"}));
}

TEST_F(TreeTest, TheListGrowsPastItsFirstStorage) {
  folders({"many"});
  // Counting from 1000 gives each name four digits, so name order equals number order; with plain
  // 0 to 199, "f10" would sort before "f2".
  for (int i = 0; i < 200; ++i) write_file("many/f" + std::to_string(1000 + i) + ".ppm", "");
  RunSettings s;
  const Collected c = collect(s, {"many"});
  ASSERT_EQ(c.paths.size(), 200u);
  EXPECT_EQ(c.paths.front(), "many/f1000.ppm");
  EXPECT_EQ(c.paths.back(), "many/f1199.ppm");
}

TEST(PatternMatch, WildcardsAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A pattern has to cover the whole name. "*ab" on "aab" needs a second try after the star, since
  // the first 'a' is not followed by 'b'; "a*b?d" fails on "abd" because "?" takes the 'd' and
  // leaves nothing for the last letter. A star may not stop inside a UTF-8 character either, so
  // "*\xa9.png" must not match the second byte of a two-byte letter. The euro sign literal is
  // split before "c", which would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"*.PNG", "a.png", true},        {"a?.png", "ab.png", true},
      {"a?.png", "abc.png", false},    {"a?.png", "a.png", false},
      {"*", "", true},                 {"?", "", false},
      {"*a*b*c", "xaxbxbxc", true},    {"*a*b*c", "xaxbxbx", false},
      {"*.png", "x.png.png", true},    {"*.png*", "x.pngz", true},
      {"a**b", "ab", true},            {"*ab", "aab", true},
      {"a*b?d", "aXXbXd", true},       {"a*b?d", "abd", false},
      {"\xc3\x84*", "\xc3\xa4x", false},  // only ASCII letters ignore case
      // "?" is one character, however many bytes it takes in UTF-8.
      {"?.png", "\xc3\xa9.png", true},  {"a?c", "a\xe2\x82\xac" "c", true},
      {"??.png", "\xc3\xa9.png", false}, {"*\xa9.png", "\xc3\xa9.png", false},
      {"PHOTO*", "photo-01.bmp", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_pattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(NameOrder, LowerCasedBytesAndPrefixesFirst) {
  EXPECT_LT(compare_names("A.PNG", "b.png"), 0);
  // Zero for names that differ only in case, so a sort that needs a fixed order has to break this
  // tie itself.
  EXPECT_EQ(compare_names("X.png", "x.PNG"), 0);
  EXPECT_LT(compare_names("a", "a.png"), 0);
  // Without lower-casing, 'Z' (0x5A) would come before '_' (0x5F); as 'z' (0x7A) it comes after.
  EXPECT_GT(compare_names("Z", "_"), 0);  // compared as 'z', after '_'
  // 0xE2 is 226 as an unsigned byte and sorts after 'z' (122). Compared as signed char it would be
  // negative and come first.
  EXPECT_GT(compare_names("\xe2", "z"), 0);  // byte values, unsigned
}

TEST(KnownExtensions, PerCommand) {
  for (const char* n : {"a.ppm", "a.PGM", "a.pnm", "a.Pam", "x.y.png", "a.BMP"})
    EXPECT_TRUE(has_known_extension(Command::kEncode, n)) << n;
  // Only the end of the name counts, dot included: "png" has no dot, "a.png.txt" ends in something
  // else and ".pn" is too short.
  for (const char* n : {"a.kivor", "png", "a.png.txt", "a.jpg", ".pn"})
    EXPECT_FALSE(has_known_extension(Command::kEncode, n)) << n;
  EXPECT_TRUE(has_known_extension(Command::kDecode, "A.KIVOR"));
  EXPECT_FALSE(has_known_extension(Command::kInfo, "a.png"));
}

struct NameCase {
  const char* what;
  const char* output_path;  // nullptr: none
  bool folder;
  const char* input;
  // Number of leading bytes of the input dropped when it is joined to an output folder: 6 removes
  // "shots/", so "shots/x/c.bmp" ends up as "out/x/c.kivor". Without an output folder nothing is
  // dropped.
  uint64_t prefix;
  const char* extension;
  const char* expected;  // nullptr: "cannot make the output path"
};

TEST(OutputNames, StemsExtensionsAndFolders) {
  // 4090 bytes plus ".pgm" make 4094, which fits; plus ".kivor" they make 4096, which is refused.
  // Both strings must outlive the table, which keeps only pointers into them.
  const std::string long_stem(4090, 'a');
  const std::string fits = long_stem + ".pgm";
  const NameCase cases[] = {
      {"last dot of the base name", nullptr, false, "photo.final.png", 0, ".kivor",
       "photo.final.kivor"},
      {"no dot", nullptr, false, "README", 0, ".kivor", "README.kivor"},
      {"a dot in the folder only", nullptr, false, "v1.2/img", 5, ".kivor", "v1.2/img.kivor"},
      {"backslash separates", nullptr, false, "a.b\\c", 4, ".pgm", "a.b\\c.pgm"},
      {"output file", "exact.bin", false, "x.png", 0, ".kivor", "exact.bin"},
      {"folder keeps subfolders", "out", true, "shots/x/c.bmp", 6, ".kivor", "out/x/c.kivor"},
      {"folder with separator", "out/", true, "shots/x/c.bmp", 6, ".kivor", "out/x/c.kivor"},
      {"direct file into folder", "o/", true, "deep/er/a.kivor", 8, ".pam", "o/a.pam"},
      // A folder named with "\" gets a "/" too, or the file would land beside it.
      {"backslash folder", "o\\", true, "a.kivor", 0, ".pam", "o\\/a.pam"},
      {"default name of 4096 bytes", nullptr, false, long_stem.c_str(), 0, ".kivor", nullptr},
      {"default name of 4094 bytes", nullptr, false, long_stem.c_str(), 0, ".pgm", fits.c_str()},
  };
  for (const NameCase& c : cases) {
    RunSettings s;
    s.output_path = c.output_path;
    s.output_is_folder = c.folder;
    char out[kPathBufferSize];
    const char* msg = compose_output_name(s, c.input, c.prefix, c.extension, out);
    // A null message means success, and only then is the content of out compared.
    if (c.expected == nullptr) {
      EXPECT_STREQ(msg, "cannot make the output path") << c.what;
    } else {
      ASSERT_EQ(msg, nullptr) << c.what;
      EXPECT_STREQ(out, c.expected) << c.what;
    }
  }
  // Joined below a folder, a name can pass the limit although its default name does not.
  RunSettings s;
  // 4000 + 1 + 200 + 6 = 4207 bytes in all, while the default name next to the input would have
  // only 206.
  const std::string folder(4000, 'f');
  s.output_path = folder.c_str();
  s.output_is_folder = true;
  char out[kPathBufferSize];
  EXPECT_STREQ(compose_output_name(s, std::string(200, 'n').c_str(), 0, ".kivor", out),
               "cannot make the output path");
}

TEST(OutputNames, DecodeExtensions) {
  RunSettings s;
  // The number is the channel count: one and three have their own PNM type, two and four go to
  // .pam.
  EXPECT_STREQ(decode_extension(s, 1), ".pgm");
  EXPECT_STREQ(decode_extension(s, 2), ".pam");
  EXPECT_STREQ(decode_extension(s, 3), ".ppm");
  EXPECT_STREQ(decode_extension(s, 4), ".pam");
  // An extension set by the user wins over the channel count.
  s.output_extension = ".bmp";
  EXPECT_STREQ(decode_extension(s, 3), ".bmp");
}

TEST_F(TreeTest, OutputFolderDecision) {
  folders({"exists"});
  files({"plain"});
  struct Case {
    const char* path;
    uint64_t inputs;
    const char* error;
    bool folder;
  };
  // A trailing separator asks for a folder, even for one input, and creates it when it is missing;
  // an existing folder needs no separator. "plain/" fails because a file has that name. The rows
  // share one temporary tree, so a folder made by one row is there for the next.
  const Case cases[] = {
      {"exists", 5, nullptr, true},
      {"", 5, nullptr, false},
      {"new/", 5, nullptr, true},
      {"new\\", 1, nullptr, true},
      {"file.kivor", 1, nullptr, false},
      {"file.kivor", 2, "-o FILE takes one input; give a folder for several", false},
      {"plain/", 1, "cannot make the output folder", false},
      {"no/such/", 1, "cannot make the output folder", false},  // one level only
  };
  for (const Case& c : cases) {
    RunSettings s;
    s.output_path = c.path;
    const char* err = decide_output_folder(&s, c.inputs);
    if (c.error == nullptr) {
      EXPECT_EQ(err, nullptr) << c.path;
    } else {
      EXPECT_STREQ(err, c.error) << c.path;
    }
    // The flag is compared after an error too: it has to stay false then.
    EXPECT_EQ(s.output_is_folder, c.folder) << c.path;
  }
  EXPECT_TRUE(is_dir("new"));
  // The backslash stays part of the created folder's name.
  EXPECT_TRUE(is_dir("new\\"));
}

TEST_F(TreeTest, OverwriteRules) {
  folders({"out", "dir.kivor"});
  files({"in.png", "taken.kivor", "out/in.kivor"});
  // A second name for the same file: comparing paths, even cleaned-up ones, would miss it, so the
  // check has to compare the files themselves.
  ASSERT_EQ(link("in.png", "hard.kivor"), 0);
  WrittenOutputs written;
  ASSERT_EQ(init_written_outputs(&written, 4), kOk);

  struct Case {
    const char* output;
    bool overwrite;
    bool skip_exists;
    OutputCheck check;
    const char* message;
  };
  // The input check comes before the test for an existing file: "in.png" without overwrite is
  // reported as the input and not as "exists". Neither overwrite nor skip_exists_check lifts it,
  // since writing would destroy the image being read.
  const Case cases[] = {
      {"new.kivor", false, false, OutputCheck::kOk, nullptr},
      {"dir.kivor", false, false, OutputCheck::kOk, nullptr},  // a folder: the write fails later
      {"taken.kivor", false, false, OutputCheck::kOutputNameFailure,
       "exists (use -f to overwrite)"},
      {"taken.kivor", true, false, OutputCheck::kOk, nullptr},
      {"taken.kivor", false, true, OutputCheck::kOk, nullptr},
      {"in.png", true, false, OutputCheck::kOutputNameFailure, "output is the input file"},
      {"in.png", false, false, OutputCheck::kOutputNameFailure, "output is the input file"},
      {"./in.png", false, true, OutputCheck::kOutputNameFailure, "output is the input file"},
      {"hard.kivor", true, false, OutputCheck::kOutputNameFailure, "output is the input file"},
  };
  for (const Case& c : cases) {
    RunSettings s;
    s.overwrite = c.overwrite;
    s.skip_exists_check = c.skip_exists;
    const char* msg = nullptr;
    EXPECT_EQ(prepare_output(s, "in.png", c.output, written, &msg), c.check) << c.output;
    if (c.message == nullptr) {
      EXPECT_EQ(msg, nullptr) << c.output;
    } else {
      EXPECT_STREQ(msg, c.message) << c.output;
    }
  }

  RunSettings s;
  s.overwrite = true;
  remember_written_output(&written, "taken.kivor");
  const char* msg = nullptr;
  // Overwrite does not extend to files this run has made, so two inputs cannot silently share one
  // output. The other spelling "./taken.kivor" is recognised as the same file.
  EXPECT_EQ(prepare_output(s, "other.png", "./taken.kivor", written, &msg),
            OutputCheck::kOutputNameFailure);
  EXPECT_STREQ(msg, "output already written in this run");
  s.overwrite = false;
  // Without overwrite the file would also fail as existing; the message shows that the check
  // against this run's outputs comes first.
  EXPECT_EQ(prepare_output(s, "other.png", "taken.kivor", written, &msg),
            OutputCheck::kOutputNameFailure);
  EXPECT_STREQ(msg, "output already written in this run");

  // Below an output folder, missing subfolders are made; a file in the way fails.
  s.output_path = "out";
  s.output_is_folder = true;
  EXPECT_EQ(prepare_output(s, "x", "out/a/b/c.kivor", written, &msg), OutputCheck::kOk);
  EXPECT_TRUE(is_dir("out/a/b"));
  // out/in.kivor is a file, so it cannot serve as a folder on the way. This failure has its own
  // result value, apart from the name failures above.
  EXPECT_EQ(prepare_output(s, "x", "out/in.kivor/c.kivor", written, &msg),
            OutputCheck::kInputPathFailure);
  EXPECT_STREQ(msg, "cannot make the output path");
}

}  // namespace
}  // namespace kivor
