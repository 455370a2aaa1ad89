// Runs the built program in a folder with a fixed environment and captures
// its exit code, standard output and standard error; standard output can be
// a pseudo-terminal of a given width. Also temporary folders and files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef KV_PROGRAM
#define KV_PROGRAM ""
#endif

namespace kivor::test {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string cwd = ".";
  std::vector<std::string> env = {"LC_ALL=C"};
  int tty_columns = 0;  // > 0: standard output is a terminal this wide
  bool tty_err = false;  // standard error is a terminal too
};

inline ProgramResult run_program_binary(const std::vector<std::string>& args,
                                        const ProgramOptions& opt = {}) {
  ProgramResult res;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (opt.tty_err) {
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) return res;
  } else if (pipe(err_pipe) != 0) {
    return res;
  }
  if (opt.tty_columns > 0) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(opt.tty_columns);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return res;
  } else if (pipe(out_pipe) != 0) {
    return res;
  }
  std::vector<std::string> argv_s = {KV_PROGRAM};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = opt.env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(opt.cwd.c_str()) != 0) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(opt.tty_columns > 0 ? slave : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int out_fd = opt.tty_columns > 0 ? master : out_pipe[0];
  if (opt.tty_columns > 0) {
    close(slave);
  } else {
    close(out_pipe[1]);
  }
  close(err_pipe[1]);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // End of file, or EIO once the terminal's last writer is gone.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A terminal turns each line feed into CR LF.
  for (std::string* s : sinks) {
    if (s == &res.out ? opt.tty_columns <= 0 : !opt.tty_err) continue;
    std::string plain;
    for (char ch : *s)
      if (ch != '\r') plain += ch;
    *s = plain;
  }
  return res;
}

// Some build sandboxes have no pseudo-terminals.
inline bool pty_available() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

inline std::string make_temp_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/kv_") + tag + "_XXXXXX";
  const char* d = mkdtemp(tmpl.data());
  return d ? d : "";
}

inline void remove_tree(const std::string& path) {
  if (path.size() < 8 || path.rfind("/tmp/kv_", 0) != 0) return;
  const std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Exact comparison, except that "{#}" in the expected text stands for a
// non-empty run of digits, points and spaces (timings and speeds).
inline bool matches_template(const char* t, const char* s) {
  if (*t == '\0') return *s == '\0';
  if (t[0] == '{' && t[1] == '#' && t[2] == '}') {
    const char* p = s;
    while (*p == ' ' || *p == '.' || (*p >= '0' && *p <= '9')) {
      ++p;
      if (matches_template(t + 3, p)) return true;
    }
    return false;
  }
  return *t == *s && matches_template(t + 1, s + 1);
}

// A test with a folder of its own, removed afterwards, where the program
// runs; shell lines there see the program as $P.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("folder"); }
  void TearDown() override { remove_tree(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  ProgramResult run(const std::vector<std::string>& args) const {
    ProgramOptions o;
    o.cwd = dir_;
    return run_program_binary(args, o);
  }
  int shell(const std::string& line) const {
    const std::string cmd = "cd '" + dir_ + "' && P='" + KV_PROGRAM + "' && " + line;
    return WEXITSTATUS(std::system(cmd.c_str()));
  }
  std::string dir_;
};

}  // namespace kivor::test
