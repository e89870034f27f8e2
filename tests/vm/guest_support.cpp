/*
 * Lets test rows in the guest give orders to the host side, run programs and wait for serial
 * ports. Host writes one line to a descriptor shared by the whole process and reads one line back,
 * so calls must not overlap or answers would go to the wrong order. Run starts a child through
 * Spawn, gathers its output with Drain and then reaps it; Cli puts a host reset in front of that.
 * Trouble with the host line, the pipes or JSON is recorded as a non-fatal test failure and a
 * default value is returned, so the calling row runs on.
 */
#include "guest_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tty_backend.h"

namespace vmrow {
namespace {

using Clock = std::chrono::steady_clock;

int HostFd() {
  // Set up once on first use; a failed open is remembered as -1 and not tried again.
  static const int fd = [] {
    const int f = open(kHostLine, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return -1;
    termios line{};
    tcgetattr(f, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, B115200);
    tcsetattr(f, TCSANOW, &line);
    // Drops bytes left from before, which would otherwise be read as the start of the first
    // answer.
    tcflush(f, TCIOFLUSH);
    return f;
  }();
  return fd;
}

}  // namespace

// A failed open leaves fd() at -1, which the destructor skips.
OpenNode::OpenNode(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}

OpenNode::~OpenNode() {
  if (fd_ >= 0) close(fd_);
}

void Note(const std::string& text) { std::cout << "[ vm note ] " << text << '\n' << std::flush; }

std::string Host(const std::string& order) {
  const int fd = HostFd();
  if (fd < 0) {
    ADD_FAILURE() << "no line to the host side (" << kHostLine << ")";
    return {};
  }
  const std::string line = order + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "cannot send to the host side: " << order;
    return {};
  }
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // Waits in 100 ms slices so that the deadline, which covers the whole answer, is still checked
    // on a silent line.
    if (poll(&wait, 1, 100) <= 0) continue;
    char c = 0;
    // Reading single bytes leaves whatever follows the newline in the kernel for the next call.
    if (read(fd, &c, 1) != 1) continue;
    if (c == '\n') {
      // "ok 00 19" gives "00 19"; a bare "ok" has two characters and gives "".
      if (answer.rfind("ok", 0) == 0) return answer.size() > 3 ? answer.substr(3) : "";
      ADD_FAILURE() << "the host side answered \"" << answer << "\" to \"" << order << "\"";
      return {};
    }
    answer += c;
  }
  ADD_FAILURE() << "no answer from the host side to \"" << order << "\"";
  return {};
}

std::string HostBoard() { return Host("board"); }
std::string HostCommands() { return Host("commands"); }

namespace {

// Starts the program with its output on the pipes' write ends; the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const RunAs& as, int out, int err) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  // The copies on 1 and 2 survive execv, while the pipe's own descriptors are close-on-exec.
  dup2(out, 1);
  dup2(err, 2);
  // The user id goes last, because giving up root first would make the two group calls fail.
  if (as.nobody && (setgroups(as.groups.size(), as.groups.data()) != 0 || setgid(kNobody) != 0 ||
                    setuid(kNobody) != 0)) {
    _exit(126);
  }
  execv(args[0], args.data());
  // _exit keeps the forked child from running the test program's exit handlers or flushing its
  // copied buffers.
  _exit(127);
}

// Reads both pipes until they close or the deadline passes; false at the deadline.
bool Drain(int out, int err, Clock::time_point deadline, Ran& ran) {
  std::array<pollfd, 2> wait{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
  std::array<std::string*, 2> into{&ran.out, &ran.err};
  std::array<char, 4096> buffer{};
  while (wait[0].fd >= 0 || wait[1].fd >= 0) {
    if (Clock::now() >= deadline) return false;
    if (poll(wait.data(), 2, 100) <= 0) continue;
    for (std::size_t i = 0; i < wait.size(); ++i) {
      if (wait[i].fd < 0 || wait[i].revents == 0) continue;
      const ssize_t n = read(wait[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        // poll ignores negative descriptors, so the other pipe can still be drained alone.
        wait[i].fd = -1;
      } else {
        into[i]->append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return true;
}

}  // namespace

Ran Run(const std::vector<std::string>& argv, const RunAs& as) {
  Ran ran;
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return ran;
  }
  const pid_t child = Spawn(argv, as, out[1], err[1]);
  // The parent must give up its write ends, or Drain would never see end of file and every run
  // would last until its deadline.
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
  } else if (!Drain(out[0], err[0], Clock::now() + std::chrono::seconds(as.timeoutSeconds), ran)) {
    ran.hung = true;
    kill(child, SIGKILL);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  // A child ended by a signal, including the SIGKILL above, gives -1; one that exits with 3 gives
  // 3.
  ran.code = child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

Ran Cli(const std::vector<std::string>& args, const RunAs& as) {
  Host("reset");
  std::vector<std::string> argv{kCli, "--backend", "tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& a : argv) line += " " + a;
  Ran ran = Run(argv, as);
  Note("ran" + line + (as.nobody ? " (as nobody)" : "") + ": exit " + std::to_string(ran.code) +
       (ran.hung ? " (hung, killed)" : "") + (ran.err.empty() ? "" : "; stderr: " + ran.err));
  return ran;
}

nlohmann::json Document(const Ran& ran) {
  try {
    return nlohmann::json::parse(ran.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a JSON document (" << e.what() << "):\n" << ran.out;
    return nlohmann::json::object();
  }
}

std::string WaitForPort(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    for (const plat::tty::Port& port : plat::tty::ListPorts("/sys")) {
      // sysfs can list the port before its /dev node exists, so both are required.
      if (port.serial == "KR7N2P64" && access(("/dev/" + port.node).c_str(), F_OK) == 0) {
        return port.node;
      }
    }
    // Checked after the scan, so even a wait of 0 seconds looks once.
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaitForNoPort(int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!plat::tty::ListPorts("/sys").empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vmrow
