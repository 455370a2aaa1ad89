// Platform layer: checked arithmetic, the byte cursor, allocation failure,
// positional reads from several threads, file mappings, folder listing and
// file identity.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/output_files.h"
#include "platform/threads.h"

namespace kivor {
namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/kv_platform_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

TEST(CheckedArithmetic, DetectsOverflow) {
  uint64_t r = 0;
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 31, &r), kOk);
  EXPECT_EQ(r, 1ull << 63);
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 32, &r), kFail);
  EXPECT_EQ(checked_add(UINT64_MAX, 1, &r), kFail);
  EXPECT_EQ(checked_add(UINT64_MAX - 1, 1, &r), kOk);
}

TEST(ByteCursor, NeverMovesPastEnd) {
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  ByteCursor in{bytes, bytes + 6};
  uint32_t v = 0;
  ASSERT_EQ(take_u32le(in, &v), kOk);
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_EQ(take_u32le(in, &v), kFail);  // only 2 left
  EXPECT_EQ(remaining(in), 2u);
  const uint8_t* p = nullptr;
  EXPECT_EQ(take(in, 2, &p), kOk);
  uint8_t b = 0;
  EXPECT_EQ(take_u8(in, &b), kFail);
}

TEST(AlignedBuffer, ImpossibleSizeIsAResultNotAnAbort) {
  AlignedBuffer b;
  EXPECT_FALSE(b.allocate(UINT64_MAX / 2, 32));
  EXPECT_FALSE(b);
  ASSERT_TRUE(b.allocate(100, 4096, true));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 4096, 0u);
  EXPECT_TRUE(std::all_of(b.data(), b.data() + 100, [](uint8_t c) { return c == 0; }));
}

TEST(AlignedBuffer, LargeZeroedBuffersAreZeroAfterEveryReuseAndMove) {
  // Large enough for pages of its own; an earlier buffer's bytes must never show.
  constexpr uint64_t kSize = (1u << 20) + 3;
  AlignedBuffer a;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(a.allocate(kSize, 4096, true));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 4096, 0u);
    EXPECT_TRUE(std::all_of(a.data(), a.data() + kSize, [](uint8_t c) { return c == 0; }))
        << "round " << round;
    std::fill(a.data(), a.data() + kSize, uint8_t{0xA5});
  }
  // Dense buffers, small and large, hold every byte of their size.
  for (uint64_t size : {uint64_t{4096}, uint64_t{4} << 20, (uint64_t{5} << 20) + 1}) {
    AlignedBuffer d;
    ASSERT_TRUE(d.allocate_dense(size)) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.data()) % 4096, 0u);
    EXPECT_EQ(d.size(), size);
    std::fill(d.data(), d.data() + size, uint8_t{1});
    EXPECT_EQ(d.data()[size - 1], 1);
  }
  AlignedBuffer d;
  EXPECT_FALSE(d.allocate_dense(UINT64_MAX / 2));
  AlignedBuffer b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.size(), kSize);
  EXPECT_EQ(b.data()[kSize - 1], 0xA5);
  a = std::move(b);  // and back, then released by its destructor
  EXPECT_EQ(a.data()[0], 0xA5);
}

// Whether any page of [p, p + n) is still mapped.
bool any_page_mapped(const uint8_t* p, uint64_t n) {
  unsigned char resident = 0;
  for (uint64_t off = 0; off < n; off += 4096)
    if (mincore(const_cast<uint8_t*>(p) + off, 4096, &resident) == 0) return true;
  return false;
}

TEST(AlignedBuffer, DenseBuffersGiveBackTheHugePageTailTheyMapped) {
  // Tails of at least half a huge page are mapped up to the next huge page;
  // a release that unmapped only the size would leave those pages behind,
  // once per file of a batch.
  constexpr uint64_t kHuge = 2u << 20;
  struct Case { uint64_t size, front; };  // front 0: allocate_dense
  const Case cases[] = {
      {(kHuge * 3) / 4, 0},
      {kHuge + (kHuge * 3) / 4, 0},
      {(uint64_t{5} << 20) + 1, 0},
      {(uint64_t{5} << 20) + 1, (kHuge * 3) / 4},  // huge pages for the front alone
  };
  for (const Case& c : cases) {
    AlignedBuffer d;
    ASSERT_TRUE(c.front == 0 ? d.allocate_dense(c.size) : d.allocate_dense_front(c.size, c.front))
        << c.size << " " << c.front;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.data()) % kHuge, 0u) << c.size;
    EXPECT_EQ(d.size(), c.size);
    std::fill(d.data(), d.data() + c.size, uint8_t{1});
    const uint8_t* p = d.data();
    // Beyond a front the size is mapped in small pages, to the page.
    const uint64_t span = c.front == 0 ? (c.size + kHuge - 1) / kHuge * kHuge
                                       : (c.size + 4095) / 4096 * 4096;
    AlignedBuffer moved(std::move(d));
    moved.reset();
    EXPECT_FALSE(any_page_mapped(p, span)) << c.size << " " << c.front;
  }
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  File f;
  ASSERT_EQ(f.open_write(path.c_str()), kOk);
  if (!data.empty()) {
    ASSERT_EQ(f.write(data.data(), data.size()), kOk);
  }
  ASSERT_EQ(f.close(), kOk);
}

TEST(FileMapping, ReadViewIsTheFileFollowedByZeroPadding) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/view.bin";
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // A length that ends inside a page, and one that ends exactly at a page
  // boundary, where the padding cannot come from the file's last page.
  for (uint64_t length : {uint64_t{5000}, 2 * page, uint64_t{1}}) {
    std::vector<uint8_t> data(length + 100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    write_bytes(path, data);
    File f;
    ASSERT_EQ(f.open_read(path.c_str()), kOk);
    FileMapping m;
    ASSERT_EQ(m.map_read(f, length, 64), kOk) << length;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(length), m.data()))
        << length;
    // The padding is readable; where it lies past the view's last page it is zero.
    const uint64_t file_part = (length + page - 1) / page * page;
    for (uint64_t i = length; i < length + 64; ++i)
      EXPECT_EQ(m.data()[i], i < file_part ? data[i] : 0) << length << " at " << i;
    EXPECT_GE(m.size(), length + 64);
    // Forgotten pages come back from the file when read again.
    m.forget(m.data(), length + 64);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(length), m.data()))
        << length;
  }
  File f;
  ASSERT_EQ(f.open_read(path.c_str()), kOk);
  FileMapping m;
  EXPECT_EQ(m.map_read(f, 102, 64), kFail) << "longer than the file";
  EXPECT_EQ(m.map_read(f, 0, 64), kFail);
  EXPECT_EQ(m.data(), nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  File p;
  p.adopt(fds[0]);
  EXPECT_EQ(m.map_read(p, 1, 64), kFail) << "a pipe";
  ::close(fds[1]);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

std::string temp_dir_in(const char* parent) {
  std::string tmpl = std::string(parent) + "/kv_platform_XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? d : "";
}

TEST(FileMapping, AFileCutShortUnderItsViewEndsTheRunWithoutATemporaryFile) {
  const std::string dir = temp_dir();
  const std::string in = dir + "/in.bin";
  const std::string out = dir + "/out.kivor";
  write_bytes(in, std::vector<uint8_t>(3 * 4096, 7));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    remove_outputs_on_signals();
    OutputFile o;
    File f;
    FileMapping m;
    if (begin_output(out.c_str(), &o) != kOk || f.open_read(in.c_str()) != kOk ||
        m.map_read(f, 3 * 4096, 64) != kOk || truncate(in.c_str(), 0) != 0)
      _exit(2);
    volatile uint8_t sink = m.data()[2 * 4096];  // past the file's new end
    (void)sink;
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGBUS);
  int left = 0;  // the output's temporary file, or the output itself
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      left += std::string(e->d_name).find("out.kivor") != std::string::npos;
    closedir(d);
  }
  EXPECT_EQ(left, 0);
  unlink(in.c_str());
  rmdir(dir.c_str());
}

TEST(FileMapping, WriteViewSizesTheFileAndItsStoresReachIt) {
  // A disk file system reserves the blocks; a memory-backed one checks the room.
  for (const char* parent : {"/tmp", "/dev/shm"}) {
    const std::string dir = temp_dir_in(parent);
    if (dir.empty()) continue;  // no such file system here
    SCOPED_TRACE(parent);
    const std::string path = dir + "/out.bin";
    write_bytes(path, std::vector<uint8_t>(3 << 20, 0x11));  // longer: cut to the view
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    File f;
    f.adopt(fd);
    constexpr uint64_t kLength = 100000;
    {
      FileMapping m;
      ASSERT_EQ(m.map_write(f, kLength), kOk);
      for (uint64_t i = 0; i < kLength; ++i) m.data()[i] = static_cast<uint8_t>(i % 251);
      m.forget(m.data() + 5000, kLength / 2);  // stores before it stay in the file
      FileMapping moved(std::move(m));
      EXPECT_EQ(m.data(), nullptr);
      EXPECT_EQ(moved.size(), kLength);
    }
    ASSERT_EQ(f.close(), kOk);
    File r;
    ASSERT_EQ(r.open_read(path.c_str()), kOk);
    uint64_t size = 0;
    ASSERT_EQ(r.size(&size), kOk);
    EXPECT_EQ(size, kLength);
    std::vector<uint8_t> back(kLength);
    ASSERT_EQ(r.read_at(0, back.data(), kLength), kLength);
    for (uint64_t i = 0; i < kLength; ++i) ASSERT_EQ(back[i], i % 251) << i;
    FileMapping m;
    EXPECT_EQ(m.map_write(r, kLength), kFail) << "opened for reading only";
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
}

TEST(File, PositionalReadsFromSeveralThreadsSeeTheirOwnOffsets) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/data.bin";
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  {
    File f;
    ASSERT_EQ(f.open_write(path.c_str()), kOk);
    ASSERT_EQ(f.write(data.data(), data.size()), kOk);
    ASSERT_EQ(f.close(), kOk);
  }
  File f;
  ASSERT_EQ(f.open_read(path.c_str()), kOk);
  uint64_t size = 0;
  ASSERT_EQ(f.size(&size), kOk);
  EXPECT_EQ(size, data.size());
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(65536);
      bool good = true;
      for (int rep = 0; rep < 16; ++rep) {
        const uint64_t off = static_cast<uint64_t>((t * 16 + rep) % 16) * 65536;
        good &= f.read_at(off, buf.data(), buf.size()) == buf.size();
        good &= std::equal(buf.begin(), buf.end(), data.begin() + static_cast<long>(off));
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
  // A read past the end returns what exists.
  uint8_t tail[16];
  EXPECT_EQ(f.read_at(data.size() - 4, tail, sizeof tail), 4u);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

int collect(void* ctx, const char* name, bool is_folder) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(is_folder ? "d:" : "f:") +
                                                         name);
  return 0;
}

TEST(Folders, ListIdentityAndLimits) {
  const std::string dir = temp_dir();
  ASSERT_EQ(make_folder((dir + "/sub").c_str()), kOk);
  EXPECT_EQ(make_folder((dir + "/sub").c_str()), kFail);  // exists
  FILE* fp = std::fopen((dir + "/a.png").c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  std::vector<std::string> names;
  ASSERT_EQ(list_folder(dir.c_str(), collect, &names), kOk);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d:link", "d:sub", "f:a.png"}));
  EXPECT_EQ(list_folder((dir + "/missing").c_str(), collect, &names), kFail);

  FileIdentity a, b;
  ASSERT_EQ(file_identity((dir + "/sub").c_str(), &a), kOk);
  ASSERT_EQ(file_identity((dir + "/link").c_str(), &b), kOk);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(path_is_folder((dir + "/link").c_str()));
  EXPECT_FALSE(path_is_folder((dir + "/a.png").c_str()));
  EXPECT_EQ(file_size_or_minus1((dir + "/a.png").c_str()), 0);
  EXPECT_EQ(file_size_or_minus1((dir + "/nothing").c_str()), -1);

  const std::string too_long(kMaxPathBytes + 1, 'x');
  EXPECT_FALSE(path_exists(too_long.c_str()));
  File f;
  EXPECT_EQ(f.open_write(too_long.c_str()), kFail);

  unlink((dir + "/link").c_str());
  unlink((dir + "/a.png").c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

TEST(Clock, MonotonicAndProcessorCount) {
  const uint64_t a = clock_now_ns();
  const uint64_t b = clock_now_ns();
  EXPECT_LE(a, b);
  EXPECT_GE(processor_count(), 1);
}

void* bump(void* arg) {
  ++*static_cast<int*>(arg);
  return nullptr;
}

// Touches 1 MiB of its own stack: half of what a started thread is given.
void* use_stack(void* arg) {
  volatile uint8_t big[1u << 20];
  for (size_t i = 0; i < sizeof big; i += 4096) big[i] = static_cast<uint8_t>(i >> 12);
  *static_cast<int*>(arg) = big[sizeof big - 4096];
  return nullptr;
}

TEST(Threads, StartAndJoin) {
  int counter = 0;
  ThreadHandle h;
  ASSERT_EQ(start_thread(&h, bump, &counter), kOk);
  join_thread(&h);
  EXPECT_EQ(counter, 1);
  join_thread(&h);  // joining twice is harmless
  int last = 0;
  ASSERT_EQ(start_thread(&h, use_stack, &last), kOk);
  join_thread(&h);
  EXPECT_EQ(last, 255);
}

}  // namespace
}  // namespace kivor
