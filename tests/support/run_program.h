// Runs code in a child process with its own stdin, stdout and stderr, the way a
// web server runs a CGI program, and collects everything the child wrote.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
  int exit_code;    // the exit status; 128 + signal number when killed; -1 when not started
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

// Runs the program at `path` with the arguments `args` after its name, exactly the
// environment `env` ("NAME=value" entries; nothing is inherited), stdin_data on its
// standard input and, when cwd is not empty, cwd as its working directory. Waits
// for it to end. A program that cannot be started exits with 127.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& env,
                          const std::string& stdin_data, const std::string& cwd = "",
                          const std::vector<std::string>& args = {});

// Runs fn in a forked copy of this process (environment, working directory and
// static state inherited) with stdin_data on its standard input. The child flushes
// stdio and exits with fn's result when fn returns, so an operation that ends the
// process itself is told apart by its own exit status.
ProgramResult run_in_child(const std::function<int()>& fn, const std::string& stdin_data = "");

// Replaces this process's whole environment by env ("NAME=value" entries); meant
// for the child of run_in_child.
void set_environment(const std::vector<std::string>& env);

// Runs a shell command and returns everything it wrote to stdout; a command that
// cannot be started or exits with a status other than 0 fails the test.
std::string command_output(const std::string& cmd);
// The lines of text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Children forked at once behind a common start line, for tests that act while
// the children run (hold a lock, watch them wait for it). Each child waits at the
// line, runs fn(i) and exits with fn's result (which must lie in -100..100).
class GatedChildren {
 public:
  GatedChildren(int n, const std::function<int(int)>& fn);
  ~GatedChildren();  // waits for the children not waited for yet
  GatedChildren(const GatedChildren&) = delete;
  GatedChildren& operator=(const GatedChildren&) = delete;
  // Lets every child past the line at once.
  void start();
  // Waits for every child: fn's results in order, -1000 for a child that did not
  // end normally. Starts them first if that was not done.
  std::vector<int> wait();

 private:
  std::vector<int> pids_;
  int gate_ = -1;  // the write end of the start line, -1 once opened
};

// How many processes other than this one have any of the existing files at paths
// open (from /proc).
int processes_with_open(const std::vector<std::string>& paths);

// Polls cond every millisecond until it holds. False when it still does not after
// limit_ms: a bound against hanging, not a measurement.
bool eventually(const std::function<bool()>& cond, int limit_ms = 8000);

// Runs fn(i) in n gated children while this process holds store name of data_dir
// (StoreHold), and lets it go once all n wait for it: whatever they do before
// the store is done by all of them before any goes on. Returns the results as
// GatedChildren::wait does.
std::vector<int> run_held_at_store(const std::string& data_dir, const char* name, int n,
                                   const std::function<int(int)>& fn);
