// The command line on arbitrary argument vectors: the option scan, input
// collection in a small private folder tree (with a link loop), output
// names, pattern matching and the report lines built from what was found.
// Input: arguments separated by NUL bytes.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/report.h"

using namespace kivor;

// Splits the fuzz bytes into an argument vector, scans it, and, only when the scan asks for a run,
// places the named inputs under a temporary tree and collects them. Each collected path then goes
// through output naming and the report builders. Broken bounds end in abort(), while refused
// arguments just return. The tree is built once per process, and g_root keeps its path for the
// exit handler, which can take no arguments.
static std::string g_root;

static int remove_entry(const char* path, const struct stat*, int, FTW*) {
  return ::remove(path);
}

static void remove_sandbox() {
  // FTW_DEPTH visits a folder after its contents, so remove() finds it empty; FTW_PHYS keeps the
  // walk from following the link loop.
  if (!g_root.empty()) nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static std::string make_sandbox() {
  char tmpl[] = "/tmp/kv_cli_fuzz_XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (d == nullptr) abort();
  const std::string root = d;
  // Parents come before children because mkdir creates one level only.
  for (const char* f : {"s", "s/x", "s/x/deep", "s/.h"}) mkdir((root + "/" + f).c_str(), 0777);
  for (const char* f : {"a.png", "ab.PNG", "s/b.ppm", "s/n.txt", "s/x/c.bmp", "s/x/deep/d.pgm",
                        "s/.h/e.pam", "k.kivor", "s/x/z.KIVOR"}) {
    FILE* fp = std::fopen((root + "/" + f).c_str(), "wb");
    if (fp != nullptr) std::fclose(fp);
  }
  // The target is relative to s/x, so "up" leads back to s and s/x/up/x/up/... never ends.
  if (symlink("..", (root + "/s/x/up").c_str()) != 0) abort();
  g_root = root;
  // Registered after g_root was constructed, so the handler runs before that string is destroyed.
  atexit(remove_sandbox);
  return root;
}

// Keeps every name inside the sandbox: no absolute names and no "..".
static bool stays_inside(const std::string& a) {
  if (!a.empty() && (a[0] == '/' || a[0] == '\\')) return false;
  // Stricter than needed: a harmless "a..b" is refused too.
  return a.find("..") == std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = make_sandbox();
  if (size > 4096) return 0;
  std::vector<std::string> args = {"kivor_avx2"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last argument has no closing NUL: "a\0b" gives "a" and "b", and empty input gives one
  // empty argument.
  args.push_back(cur);
  if (args.size() > 64) return 0;
  std::vector<const char*> argv;
  // These pointers borrow from args, which must not change from here on.
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  RunSettings s;
  std::vector<const char*> files(args.size());
  int count = 0;
  char message[kMessageCapacity];
  const int argc = static_cast<int>(args.size());
  if (argc < 2) return 0;
  const ScanOutcome outcome =
      scan_arguments(argc, argv.data(), 8, &s, files.data(), &count, message);
  if (outcome == ScanOutcome::kUsageError) {
    if (std::strlen(message) >= kMessageCapacity) abort();
    TextOut t;
    append_usage_error(&t, make_pieces(true, true, true, true), message);
    return 0;
  }
  if (outcome != ScanOutcome::kRun) return 0;
  if (count < 1 || count > argc || s.threads < 1 || s.threads > 64 || s.level < 0 ||
      s.level > 6 || s.png_level < 0 || s.png_level > 9)
    abort();

  std::vector<std::string> inside;
  for (int i = 0; i < count; ++i) {
    if (!stays_inside(files[i])) return 0;
    inside.push_back(root + "/" + files[i]);
  }
  // Filled only once inside is complete, since its growth could move the strings.
  std::vector<const char*> names;
  for (const auto& n : inside) names.push_back(n.c_str());
  InputList list;
  if (collect_inputs(s, names.data(), count, &list) != kOk) return 0;

  // Output names below an output folder, without touching the file system.
  std::string out_folder;
  if (s.output_path != nullptr) {
    out_folder = s.output_path;
    s.output_path = out_folder.c_str();
    const size_t n = out_folder.size();
    // Only the last character decides: "out/" is a folder, "out" is not.
    s.output_is_folder = n > 0 && is_separator(out_folder[n - 1]);
  }
  const StreamPieces pieces = make_pieces(true, true, true, true);
  for (uint64_t i = 0; i < list.count; ++i) {
    const char* path = list.path(i);
    if (list.prefix(i) > std::strlen(path)) abort();
    char out[kPathBufferSize];
    // A null return means a name was composed, so only then must its length fit.
    if (compose_output_name(s, path, list.prefix(i), decode_extension(s, 3), out) == nullptr &&
        std::strlen(out) > kMaxPathBytes)
      abort();
    DoneReport r;
    r.command = s.command;
    r.input = path;
    r.output = out;
    TextOut t;
    append_batch_line(&t, pieces, r, 12);
    append_detailed_block(&t, pieces, r);
  }
  if (count >= 2) (void)match_pattern(files[0], files[1]);
  for (int i = 0; i < count; ++i) {
    char name[kNameCapacity];
    fit_name(files[i], 12, "\xe2\x80\xa6", name);
    // Counts bytes, not characters: the ellipsis alone takes three in UTF-8.
    if (std::strlen(name) >= kNameCapacity) abort();
  }
  return 0;
}
