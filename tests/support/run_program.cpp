/*
 * Starts child processes with piped standard streams and collects what they write, and gives tests
 * tools to watch processes race: gated children, counts of processes holding files, and polling
 * with a bound. run_program and run_in_child both go through run_child, which forks, wires the
 * pipes to fds 0 to 2 and pumps stdin and both outputs through one poll loop until the child
 * closes its outputs. GatedChildren forks its children behind one pipe, and the parent closes its
 * write end to release them all. run_held_at_store combines it with StoreHold and eventually, so
 * that every child is blocked at the store before any goes on.
 */
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_store.h"

namespace {

// Owns both ends of one pipe; a closed end is -1, so closing twice or destroying after closing
// does nothing.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Forks; the child gets the pipes as fds 0, 1 and 2 and runs child_main, which must
// not return normally. The parent feeds stdin and drains both outputs together
// (poll), so that neither side blocks on a full pipe, then reaps the child.
ProgramResult run_child(const std::function<void()>& child_main, const std::string& stdin_data) {
  ProgramResult r{-1, "", ""};
  Pipe in, out, err;
  // Failures before the fork give exit_code -1, the value for a child that never started.
  if (!in.open() || !out.open() || !err.open()) return r;
  std::fflush(nullptr);  // so that buffered parent output is not written twice
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (::dup2(in.fd[0], 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0) ::_exit(127);
    // Without an exec nothing closes the parent's ends; an open write end of the
    // stdin pipe would keep the child from ever seeing the end of its input.
    for (Pipe* p : {&in, &out, &err}) {
      for (int i = 0; i < 2; ++i) {
        if (p->fd[i] > 2) p->close_end(i);
      }
    }
    child_main();
    ::_exit(127);
  }
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  // A child that exits without reading its input must not kill us with SIGPIPE.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Non-blocking, so that a large write cannot stall while the child waits for us
  // to drain its output.
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With no input the write end closes at once, so the child reads end of file immediately.
  if (stdin_data.empty()) in.close_end(1);
  // The loop ends only when both outputs reach end of file, which needs every process holding
  // their write ends, the child and any children of its own, to close them.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    // poll skips entries whose fd is -1 and reports no events for them, so closed ends drop out
    // without rebuilding the array.
    pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      ssize_t n = ::write(in.fd[1], stdin_data.data() + written, stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // When the child stops reading, the write fails with EPIPE (SIGPIPE is ignored), and the end
      // is closed like on any other hard error.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size()) in.close_end(1);
    }
    Pipe* sources[2] = {&out, &err};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int i = 0; i < 2; ++i) {
      if (!fds[i + 1].revents) continue;
      char buf[65536];
      ssize_t n = ::read(sources[i]->fd[0], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->close_end(0);
      }
    }
  }
  in.close_end(1);
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
  return r;
}

}  // namespace

ProgramResult run_program(const std::string& path, const std::vector<std::string>& env,
                          const std::string& stdin_data, const std::string& cwd,
                          const std::vector<std::string>& args) {
  // Built before the fork: the child only makes async-signal-safe calls.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return run_child(
      [&] {
        // A failed chdir, or an execve that fails and returns, ends the child with 127.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(path.c_str(), argv.data(), envp.data());
      },
      stdin_data);
}

ProgramResult run_in_child(const std::function<int()>& fn, const std::string& stdin_data) {
  return run_child(
      [&] {
        int code = fn();
        // _exit skips stdio's flushing, so without these any buffered output would be missing from
        // the result.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
      },
      stdin_data);
}

void set_environment(const std::vector<std::string>& env) {
  ::clearenv();
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // The value is everything after the first '=', so A=b=c sets A to b=c.
    if (eq == std::string::npos) continue;
    ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
}

std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with 0.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A final line feed adds no empty line: a\n\nb gives three lines, a\n gives one, and empty text
  // gives none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

GatedChildren::GatedChildren(int n, const std::function<int(int)>& fn) {
  int gate[2];
  if (::pipe(gate) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::fflush(nullptr);
  // Each child exits with fn(i) + 100, which maps fn's -100..100 onto exit statuses 0..200; wait
  // subtracts the offset again.
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Loops only while read fails, for instance when a signal interrupts it; once every write
      // end is closed, read returns 0 and the child goes on.
      while (::read(gate[0], &c, 1) < 0) {
      }
      ::_exit(fn(i) + 100);
    }
    // A failed fork is kept as a negative pid, which wait reports as -1000.
    if (pid < 0) ADD_FAILURE() << "fork failed";
    pids_.push_back(pid);
  }
  ::close(gate[0]);
  gate_ = gate[1];
}

GatedChildren::~GatedChildren() { wait(); }

void GatedChildren::start() {
  // End of file at every child: all of them start together.
  if (gate_ >= 0) ::close(gate_);
  gate_ = -1;
}

std::vector<int> GatedChildren::wait() {
  start();
  std::vector<int> results;
  for (int& pid : pids_) {
    int status = 0;
    // pid is set to -1 afterwards, so a second wait, such as the destructor's, reports -1000
    // without reaping again.
    bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    results.push_back(ended ? WEXITSTATUS(status) - 100 : -1000);
    pid = -1;
  }
  return results;
}

int processes_with_open(const std::vector<std::string>& paths) {
  // /proc names the files by their resolved paths.
  std::vector<std::string> wanted;
  for (const std::string& path : paths) {
    // A path that does not resolve is compared as given.
    char* real = ::realpath(path.c_str(), nullptr);
    wanted.push_back(real ? real : path);
    std::free(real);
  }
  int count = 0;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* p = ::readdir(proc)) {
    std::string pid = p->d_name;
    // Only numeric entries are processes; this process is skipped, so its own descriptors never
    // count.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    bool has = false;
    while (dirent* f = ::readdir(fds)) {
      char target[4096];
      // One byte is kept for the terminator; entries such as . and .. are not links and fail here.
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const std::string& path : wanted) has = has || path == target;
    }
    ::closedir(fds);
    // Each process counts once, however many matching descriptors it has.
    count += has;
  }
  ::closedir(proc);
  return count;
}

bool eventually(const std::function<bool()>& cond, int limit_ms) {
  // cond is checked before every sleep, so a limit of 0 still checks once; the bound counts
  // sleeps, not elapsed time.
  for (int waited = 0; !cond(); ++waited) {
    if (waited >= limit_ms) return false;
    ::usleep(1000);
  }
  return true;
}

std::vector<int> run_held_at_store(const std::string& data_dir, const char* name, int n,
                                   const std::function<int(int)>& fn) {
  // Forked before the hold exists, so no child inherits its lock descriptor or database
  // connection.
  GatedChildren children(n, fn);
  StoreHold hold(data_dir, name);
  if (hold.held()) {
    children.start();
    EXPECT_TRUE(eventually([&] { return hold.waiting() == n; })) << "not every child came to wait for " << name;
  }
  // Released even when not every child arrived in time, so the children can finish and be reaped.
  hold.release();
  return children.wait();
}
