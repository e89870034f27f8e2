// What zoconfig-cli reads and writes besides the instrument, and what it tells: a backup, log or
// trace that names a pipe, a device or a folder is refused at once (never waited on, a serial
// port never opened); the files a command will write are checked before an instrument is opened;
// a backup folder of another user is named with its fix; text from an instrument or a backup
// reaches the terminal with its control characters written out; a backup with a key twice is
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

#include "cli_support.h"
#include "errors.h"
#include "files/backup.h"
#include "files/json_text.h"
#include "instrument/board_ops.h"
#include "instrument/usb_base.h"
#include "platform.h"
#include "services/backup_store.h"
#include "state_folder.h"
#include "terminal_text.h"

namespace {

using clitest::Board;
using clitest::BoardNow;
using clitest::CliRun;
using clitest::Conf;
using clitest::Instrument;
using clitest::RunCli;

class CliFiles : public simfix::SimTest {};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether the program opened a device: the simulator's transcript records every FT_Open.
bool DeviceOpened() {
  const std::vector<std::string> transcript = simfix::Transcript();
  return std::any_of(transcript.begin(), transcript.end(),
                     [](const std::string& line) { return line.rfind("FT_Open", 0) == 0; });
}

// Opens the file as the backup and configuration readers do.
uint64_t OpenToRead(const std::string& path) {
  const plat::SharedReadFile file(path);
  return file.Size();
}

// A backup of the scenario's board, as dump -o writes it.
std::filesystem::path SavedBackup() {
  auto saved = simfix::TestDir() / "saved.json";
  const CliRun dump = RunCli({"dump", "-o", saved.string()});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  return saved;
}

// ---- Special files ------------------------------------------------------------------------------

#ifndef _WIN32

// A named pipe that nobody writes or reads: an open that waits on it waits for ever. Should the
// program wait, the watchdog opens the other end after a while, so that the test ends and fails
// rather than hanging.
class Fifo {
 public:
  Fifo() : path_(simfix::TestDir() / "pipe") {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
        const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        released_ = true;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (fd >= 0) close(fd);
      }
    });
  }
  ~Fifo() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  std::string Path() const { return path_.string(); }
  // Whether the program had to be released from waiting on the pipe.
  bool Released() const { return released_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> released_{false};
  std::thread watchdog_;
};

// A pseudo-terminal's slave, the stand-in for a serial port: the test watches whether anything
// opens it (an open raises a real port's modem lines, and resets many boards).
class WatchedPort {
 public:
  WatchedPort() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const char* name = ptsname(master_);
    path_ = name != nullptr ? name : "";
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(inotify_add_watch(watch_, path_.c_str(), IN_OPEN), 0);
  }
  ~WatchedPort() {
    close(watch_);
    close(master_);
  }
  WatchedPort(const WatchedPort&) = delete;
  WatchedPort& operator=(const WatchedPort&) = delete;

  const std::string& Path() const { return path_; }
  bool Opened() const {
    alignas(inotify_event) char events[4096];
    return read(watch_, events, sizeof events) > 0;
  }

 private:
  int master_ = -1;
  int watch_ = -1;
  std::string path_;
};

// Every way a restore source, a log or a trace can name a file that is not a regular one: the
// program says what it is, exits 3 at once, and opens no instrument.
struct SpecialCase {
  const char* name;
  const char* role;  // "restore", "--log", "--trace"
  const char* what;  // "fifo", "null", "folder", "port"
  const char* said;  // what the error names
};

class CliSpecialFiles : public CliFiles, public testing::WithParamInterface<SpecialCase> {};

TEST_P(CliSpecialFiles, AreRefusedAtOnceWithWhatTheyAre) {
  const SpecialCase& c = GetParam();
  simfix::UseOneInstrument(Board());
  std::optional<Fifo> fifo;
  std::optional<WatchedPort> port;
  std::string path;
  const std::string what = c.what;
  if (what == "fifo") {
    path = fifo.emplace().Path();
  } else if (what == "null") {
    path = "/dev/null";
  } else if (what == "folder") {
    path = (simfix::TestDir() / "folder").string();
    std::filesystem::create_directory(path);
  } else {
    path = port.emplace().Path();
  }
  const std::string role = c.role;
  const CliRun run =
      role == "restore" ? RunCli({"restore", path}) : RunCli({role, path, "info", "--json"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, c.said)) << run.err;
  EXPECT_TRUE(Has(run.err, path)) << run.err;
  EXPECT_FALSE(Has(run.err, "No such file or directory")) << run.err;
  if (fifo) {
    EXPECT_FALSE(fifo->Released()) << "the program waited on the pipe";
  }
  if (port) {
    EXPECT_FALSE(port->Opened()) << "the program opened the port";
  }
  EXPECT_FALSE(DeviceOpened());
  if (role != "restore") {
    EXPECT_EQ(run.Json()["outcome"], "output_file_unusable");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliSpecialFiles,
    testing::Values(SpecialCase{"RestoreFifo", "restore", "fifo", "a named pipe (FIFO)"},
                    SpecialCase{"RestoreDevNull", "restore", "null", "a character device"},
                    SpecialCase{"RestoreFolder", "restore", "folder", "a folder"},
                    SpecialCase{"RestorePort", "restore", "port", "a character device"},
                    SpecialCase{"LogFifo", "--log", "fifo", "a named pipe (FIFO)"},
                    SpecialCase{"LogPort", "--log", "port", "a character device"},
                    SpecialCase{"TraceFifo", "--trace", "fifo", "a named pipe (FIFO)"},
                    SpecialCase{"TraceDevNull", "--trace", "null", "a character device"}),
    [](const testing::TestParamInfo<SpecialCase>& row) { return std::string(row.param.name); });

// The platform's file functions themselves, as the connection's trace and the configuration file
// use them: the same refusals without the command line's check in front.
TEST_F(CliFiles, FileFunctionsRefuseAPipeAPortAndAFolderWithoutWaitingOrOpening) {
  Fifo fifo;
  WatchedPort port;
  const std::string folder = simfix::TestDir().string();
  for (const std::string& path : {fifo.Path(), port.Path(), folder, std::string("/dev/null")}) {
    EXPECT_THROW(OpenToRead(path), EInOutError) << path;
    EXPECT_THROW(plat::AppendLineToFile(path, "line"), EInOutError) << path;
    EXPECT_THROW(plat::CheckAppendableFile(path), EInOutError) << path;
    if (path != folder) {
      EXPECT_THROW(plat::WriteFileAtomically(path, "x"), EInOutError) << path;
    }
  }
  EXPECT_FALSE(fifo.Released());
  EXPECT_FALSE(port.Opened());
  EXPECT_TRUE(std::filesystem::is_fifo(fifo.Path()));

  // A regular file still reads and appends, and a checked file that was missing stays missing.
  const auto file = simfix::TestDir() / "file.txt";
  plat::CheckAppendableFile(file.string());
  EXPECT_FALSE(std::filesystem::exists(file));
  plat::AppendLineToFile(file.string(), "one");
  plat::CheckAppendableFile(file.string());
  plat::SharedReadFile read(file.string());
  char text[16] = {};
  EXPECT_EQ(read.Read(text, sizeof text), 5u);
  EXPECT_EQ(std::string(text), "one\r\n");
}

// A line that the file system takes only in part (a full disk; here the largest file size a
// process may write) is cut away again: the append fails whole, and the next line does not run
// on from half of it.
TEST(AppendLine, ALineCutShortIsCutAwayAgain) {
  const auto file = simfix::TestDir() / "audit.log";
  plat::AppendLineToFile(file.string(), "one");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 5 + 50;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(plat::AppendLineToFile(file.string(), std::string(200, 'x')), EInOutError);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_NE(std::signal(SIGXFSZ, previous), SIG_ERR);
  plat::AppendLineToFile(file.string(), "two");
  EXPECT_EQ(simfix::ReadFile(file), "one\r\ntwo\r\n");
}

#else

// Windows: the reserved device names and the device namespace are refused by name, before they
// are opened; a folder by its attributes.
TEST_F(CliFiles, RestoreLogAndTraceRefuseDevicesPipesAndFolders) {
  simfix::UseOneInstrument(Board());
  const std::string folder = (simfix::TestDir() / "folder").string();
  std::filesystem::create_directory(folder);
  const std::vector<std::string> paths = {
      "NUL", "COM1", "nul.json", R"(\\.\pipe\zoconfig-test)", R"(\\.\COM3)", folder};
  for (const std::string& path : paths) {
    const CliRun restore = RunCli({"restore", path});
    EXPECT_EQ(restore.exitCode, 3) << path << restore.err;
    EXPECT_TRUE(Has(restore.err, "not a regular file")) << path << restore.err;
    for (const char* role : {"--log", "--trace"}) {
      const CliRun run = RunCli({role, path, "info"});
      EXPECT_EQ(run.exitCode, 3) << role << " " << path << run.err;
      EXPECT_TRUE(Has(run.err, "not a regular file")) << role << " " << path << run.err;
    }
    EXPECT_THROW(OpenToRead(path), EInOutError) << path;
    EXPECT_THROW(plat::AppendLineToFile(path, "line"), EInOutError) << path;
  }
  EXPECT_FALSE(DeviceOpened());
  const auto file = simfix::TestDir() / "file.txt";
  plat::CheckAppendableFile(file.string());
  EXPECT_FALSE(std::filesystem::exists(file));
  plat::AppendLineToFile(file.string(), "one");
  EXPECT_EQ(simfix::ReadFile(file), "one\r\n");
}

#endif

// ---- Output paths, checked before an instrument is opened ---------------------------------------

struct OutputCase {
  const char* name;
  std::vector<std::string> args;  // {folder} stands for a folder that does not exist
  const char* said;               // the option the error names
};

class CliOutputPaths : public CliFiles, public testing::WithParamInterface<OutputCase> {};

TEST_P(CliOutputPaths, AnUnwritableOneIsAFileErrorBeforeTheInstrumentIsOpened) {
  const OutputCase& c = GetParam();
  simfix::UseOneInstrument(Board());
  const std::string conf = Conf();
  const std::string missing = (simfix::TestDir() / "no-such-folder").string();
  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (a.rfind("{folder}", 0) == 0) a.replace(0, 8, missing);
    if (a == "{conf}") a = conf;
    args.push_back(a);
  }
  const CliRun run = RunCli(args);
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, std::string("zoconfig-cli: ") + c.said + ": ")) << run.err;
  EXPECT_TRUE(Has(run.err, missing)) << run.err;
  EXPECT_FALSE(DeviceOpened());
  EXPECT_EQ(BoardNow(0), Board());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliOutputPaths,
    testing::Values(
        OutputCase{"Trace", {"--trace", "{folder}/trace.txt", "info"}, "--trace"},
        OutputCase{"Log", {"--log", "{folder}/audit.jsonl", "apply", "--conf", "{conf}"}, "--log"},
        OutputCase{
            "Backup", {"apply", "--conf", "{conf}", "--backup", "{folder}/b.json"}, "--backup"},
        OutputCase{"DumpOutput", {"dump", "-o", "{folder}/b.json"}, "-o"},
        OutputCase{"TraceOfTheDoctor", {"--trace", "{folder}/trace.txt", "doctor"}, "--trace"}),
    [](const testing::TestParamInfo<OutputCase>& row) { return std::string(row.param.name); });

TEST_F(CliFiles, ABackupFolderBlockedByAFileIsAFileErrorBeforeTheInstrumentIsOpened) {
  simfix::UseOneInstrument(Board());
  simfix::WriteFile(clitest::StateDir(), "not a folder");
  const CliRun run = RunCli({"apply", "--conf", Conf(), "--json"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "the backup folder: ")) << run.err;
  EXPECT_TRUE(Has(run.err, "not a folder")) << run.err;
  EXPECT_EQ(run.Json()["outcome"], "output_file_unusable");
  EXPECT_FALSE(DeviceOpened());
  // Without a backup nothing of the folder is needed.
  EXPECT_EQ(RunCli({"apply", "--conf", Conf(), "--no-backup"}).exitCode, 0);
}

#ifndef _WIN32
// What only shows once written to: a file of the kernel's own file systems (its regular files are
// views of the running system) and a state folder whose name is longer than any path may be.
TEST_F(CliFiles, KernelFilesAndAnOverlongStateFolderAreRefusedBeforeTheInstrumentIsOpened) {
  simfix::UseOneInstrument(Board());
  for (const char* role : {"--trace", "--log"}) {
    for (const char* path : {"/proc/self/mem", "/proc/sys/vm/overcommit_memory"}) {
      const CliRun run = RunCli({role, path, "apply", "--conf", Conf()});
      EXPECT_EQ(run.exitCode, 3) << role << " " << path << ": " << run.err;
      EXPECT_TRUE(Has(run.err, "kernel's /proc file system")) << run.err;
    }
  }
  const std::string overlong = simfix::TestDir().string() + "/" + std::string(5000, 's');
  const CliRun run =
      clitest::RunCliWithStateFolder(overlong, {"apply", "--conf", Conf(), "--json"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "the backup folder: ")) << run.err;
  EXPECT_TRUE(Has(run.err, "File name too long")) << run.err;
  EXPECT_EQ(run.Json()["outcome"], "output_file_unusable");
  EXPECT_FALSE(DeviceOpened());
  EXPECT_EQ(BoardNow(0), Board());
}
#endif

// The session itself writes nothing when the backup fails after the check (the folder taken away
// meanwhile, the disk full): the core's write refuses to go on.
TEST_F(CliFiles, AWriteSessionWritesNothingWhenItsBackupFails) {
  simfix::UseOneInstrument(Board());
  tUSBbase device;
  ASSERT_TRUE(device.OpenDriver());
  const zo::WriteReport report = zo::WriteBlock(
      device, [](const zo::Block& current) { return zo::PlanBlock(current, ConfFlags{}); },
      zo::WriteOptions{false, true},
      [](const zo::Block&) -> std::string { throw EInOutError("Cannot write \"b.json\": full"); });
  device.CloseDriver();
  EXPECT_EQ(report.result, zo::WriteResult::kBackupFailed);
  EXPECT_TRUE(Has(report.detail, "full")) << report.detail;
  EXPECT_TRUE(clitest::WrittenPieces().empty());
  EXPECT_EQ(BoardNow(0), Board());
}

// ---- A backup folder of another user ------------------------------------------------------------

#ifndef _WIN32

constexpr uid_t kOtherUser = 65534;  // nobody

// Runs the program as another user, with that HOME and no XDG_STATE_HOME. Needs root.
CliRun RunCliAs(uid_t uid, const std::filesystem::path& home,
                const std::vector<std::string>& args) {
  const std::filesystem::path program =
      std::filesystem::path(plat::ExecutablePath()).parent_path() / "zoconfig-cli";
  const auto outPath = simfix::TestDir() / "as-stdout.txt";
  const auto errPath = simfix::TestDir() / "as-stderr.txt";
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                               "ZOSIM_SCENARIO=" + (simfix::TestDir() / "scenario.json").string()};
  std::vector<char*> argp;
  std::vector<char*> envp;
  argp.reserve(argv.size() + 1);
  envp.reserve(env.size() + 1);
  for (std::string& a : argv) argp.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || setgroups(0, nullptr) != 0 ||
        setgid(uid) != 0 || setuid(uid) != 0) {
      _exit(120);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(121);
  }
  CliRun run;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = simfix::ReadFile(outPath);
  run.err = simfix::ReadFile(errPath);
  return run;
}

// A user's home whose backup folder a run with sudo made: root's, as sudo left it.
TEST_F(CliFiles, ABackupFolderOfRootIsNamedWithTheChownThatGivesItBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of two users";
  simfix::UseOneInstrument(Board());
  const auto home = simfix::TestDir() / "home";
  const auto ours = home / ".local" / "state" / "zoconfig";
  std::filesystem::create_directories(ours / "backups");
  std::filesystem::permissions(simfix::TestDir(), std::filesystem::perms::all);
  for (const auto& folder : {home, home / ".local", home / ".local" / "state"}) {
    ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  }
  for (const auto& folder : {ours, ours / "backups"}) {
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  }
  std::filesystem::permissions(clitest::WriteConf(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::others_read);

  const CliRun run = RunCliAs(kOtherUser, home, {"apply", "--conf", clitest::WriteConf().string()});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "belongs to root, not to you (nobody)")) << run.err;
  EXPECT_TRUE(Has(run.err, "fix: sudo chown -R nobody: \"" + ours.string() + "\"")) << run.err;
  EXPECT_FALSE(Has(run.err, "no backup")) << run.err;
  EXPECT_FALSE(DeviceOpened());
  EXPECT_EQ(BoardNow(0), Board());
}

// Nothing we write follows a link or lands in a state folder someone else could steer: a link for
// the backup folder or its zoconfig/ part, a state folder others may write in, and, as root, a
// backup folder of another user are refused before the instrument is opened; the link's target
// stays untouched. Asked for by name (--backup), the file is written with a note.
TEST_F(CliFiles, AStateFolderThatAnotherUserCouldSteerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of two users";
  simfix::UseOneInstrument(Board());
  const auto state = clitest::StateDir();
  const auto ours = state / "zoconfig";
  const auto target = simfix::TestDir() / "target";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"backups as a link",
       [&] {
         std::filesystem::create_directories(ours);
         std::filesystem::create_directory_symlink(target, ours / "backups");
       },
       "is a symbolic link"},
      {"zoconfig as a link", [&] { std::filesystem::create_directory_symlink(target, ours); },
       "is a symbolic link"},
      {"the state folder itself another user's link",
       [&] {
         std::filesystem::remove(state);
         std::filesystem::create_directory_symlink(target, state);
         ASSERT_EQ(lchown(state.c_str(), kOtherUser, kOtherUser), 0);
       },
       "is a symbolic link of nobody"},
      {"a state folder others may write in", [&] { ASSERT_EQ(chmod(state.c_str(), 0777), 0); },
       "others may write in it"},
      {"a state folder a group of others may write in",
       [&] {
         ASSERT_EQ(chown(state.c_str(), 0, kOtherUser), 0);
         ASSERT_EQ(chmod(state.c_str(), 0775), 0);
       },
       "others may write in it"},
      {"another user's backup folder",
       [&] {
         std::filesystem::create_directories(ours / "backups");
         ASSERT_EQ(chown((ours / "backups").c_str(), kOtherUser, kOtherUser), 0);
       },
       "belongs to nobody, not to you (root)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(state);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    std::filesystem::create_directories(target);
    c.plant();
    const CliRun run = RunCli({"apply", "--conf", Conf()});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Has(run.err, c.said)) << run.err;
    EXPECT_TRUE(Has(run.err, "fix: ")) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing lands where the link points";
    EXPECT_FALSE(DeviceOpened());
    EXPECT_EQ(BoardNow(0), Board());
  }
  // Named on the command line, a file in another user's folder is written, with a note.
  const auto named = ours / "backups" / "asked.json";
  const CliRun asked = RunCli({"apply", "--conf", Conf(), "--backup", named.string()});
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_TRUE(Has(asked.err, "note: running as root")) << asked.err;
  EXPECT_TRUE(std::filesystem::exists(named));

  // Written by the owner's private group (root's own, with no other member): the owner's alone.
  std::filesystem::remove_all(state);
  std::filesystem::create_directories(state);
  ASSERT_EQ(chown(state.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(state.c_str(), 0775), 0);
  simfix::WriteFile(clitest::BoardPath(0), Board());
  const CliRun own = RunCli({"apply", "--conf", Conf()});
  EXPECT_EQ(own.exitCode, 0) << own.err;
}

#endif

// ---- Text from instruments and backups on the terminal ------------------------------------------

TEST(TerminalText, WritesOutControlCharactersAndKeepsText) {
  using cli::TerminalEncoding;
  struct Row {
    std::string in;
    TerminalEncoding encoding;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"KR7N2P64", TerminalEncoding::kUtf8, "KR7N2P64"},
      {"a\x1b]0;title\x07z", TerminalEncoding::kUtf8, "a\\x1b]0;title\\x07z"},
      {"line\nfake", TerminalEncoding::kUtf8, "line\\x0afake"},
      {"cr\rtab\tdel\x7f", TerminalEncoding::kUtf8, "cr\\x0dtab\\x09del\\x7f"},
      {std::string("nul\0end", 7), TerminalEncoding::kUtf8, "nul\\x00end"},
      {"Z\xc3\xbcrich \xe2\x82\xac", TerminalEncoding::kUtf8, "Z\xc3\xbcrich \xe2\x82\xac"},
      {"csi\xc2\x9b"
       "2J",
       TerminalEncoding::kUtf8, "csi\\u009b2J"},  // U+009B, the 8-bit CSI
      {"lone\x9b", TerminalEncoding::kUtf8, "lone\\x9b"},
      {"cut\xe2\x82", TerminalEncoding::kUtf8, "cut\\xe2\\x82"},
      {"rtl\xe2\x80\xae"
       "gnp.exe",
       TerminalEncoding::kUtf8, "rtl\\u202egnp.exe"},
      {"C:\\Users\\J\xfcrgen\x1b", TerminalEncoding::kAnsi, "C:\\Users\\J\xfcrgen\\x1b"},
  };
  for (const Row& r : rows) EXPECT_EQ(cli::TerminalText(r.in, r.encoding), r.out) << r.out;
  EXPECT_EQ(cli::TerminalText("a\nb", TerminalEncoding::kUtf8, true), "a\nb");
}

// An instrument whose serial number and description hold terminal commands, and a backup whose
// serial number does: the people's output writes them out; JSON keeps the exact bytes.
TEST_F(CliFiles, ControlCharactersFromTheInstrumentAndTheBackupAreWrittenOut) {
  const std::string serial = "KR7N2P64\x1b[2J";
  simfix::WriteFile(clitest::BoardPath(0), Board());
  simfix::UseScenario(R"([{"serial": "KR7N2P64\u001b[2J", "description": "Radi\nfake line\u0007",
                           "instrument": {"board_data": "board0.bin"}}])");
  const std::string raw[] = {"\x1b", "\x07", "\nfake line"};

  const CliRun list = RunCli({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "KR7N2P64\\x1b[2J")) << list.out;
  EXPECT_TRUE(Has(list.out, "Radi\\x0afake line\\x07")) << list.out;
  for (const std::string& r : raw) EXPECT_FALSE(Has(list.out, r)) << list.out;
  EXPECT_EQ(RunCli({"list", "--json"}).Json()["devices"][0]["serial"], serial);

  const CliRun info = RunCli({"--serial", serial, "info"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_TRUE(Has(info.out, "serial:            KR7N2P64\\x1b[2J")) << info.out;
  for (const std::string& r : raw) EXPECT_FALSE(Has(info.out, r)) << info.out;

  // A backup of a serial number with a terminal command in it, refused by the serial number.
  zo::Backup backup;
  backup.serial = "USBZV-v2B\x1b]0;owned\x07";
  backup.firmware = "2.05";
  backup.time = "2026-01-31T12:34:56Z";
  backup.program = "zoconfig-cli 1.0.0";
  const auto file = simfix::TestDir() / "other.json";
  simfix::WriteFile(file, zo::BackupText(backup));
  const CliRun refused = RunCli({"--serial", serial, "restore", file.string()});
  EXPECT_EQ(refused.exitCode, 8) << refused.err;
  EXPECT_TRUE(Has(refused.err, "USBZV-v2B\\x1b]0;owned\\x07")) << refused.err;
  for (const std::string& r : raw) EXPECT_FALSE(Has(refused.err, r)) << refused.err;
}

// ---- Smaller faults -----------------------------------------------------------------------------

// dump -o keeps a file that is there, as --backup does: a backup in the backup folder is not
// replaced by a dump unless asked.
TEST_F(CliFiles, DumpKeepsAFileThatIsThereUnlessAsked) {
  simfix::UseOneInstrument(Board());
  const auto file = simfix::TestDir() / "kept.json";
  simfix::WriteFile(file, "an earlier backup");
  const CliRun kept = RunCli({"dump", "-o", file.string()});
  EXPECT_EQ(kept.exitCode, 3) << kept.err;
  EXPECT_TRUE(Has(kept.err, "--overwrite-backup")) << kept.err;
  EXPECT_FALSE(DeviceOpened());
  EXPECT_EQ(simfix::ReadFile(file), "an earlier backup");
  const CliRun replaced = RunCli({"dump", "-o", file.string(), "--overwrite-backup"});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_NO_THROW(zo::ParseBackup(simfix::ReadFile(file)));
}

// --json promises one document on stdout, also when the words are wrong.
TEST_F(CliFiles, AUsageErrorWithJsonPrintsOneDocument) {
  simfix::UseOneInstrument(Board());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "apply", "--no-such-option"},
        std::vector<std::string>{"apply", "--json", "--index"},
        std::vector<std::string>{"--json", "restore"},
        std::vector<std::string>{"--json", "--all", "restore", "--last"}}) {
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << args[1] << ": " << run.out;
    EXPECT_EQ(document["outcome"], "usage_error") << run.out;
  }
}

// An audit log that cannot take lines: the doctor fails it, and a write says that "last" may
// not know of it.
TEST_F(CliFiles, AnAuditLogThatCannotTakeLinesIsFailedAndSaid) {
  simfix::UseOneInstrument(Board());
  const auto log = testsupport::BackupFolderIn(clitest::StateDir()).parent_path() / "audit.log";
  std::filesystem::create_directories(log);  // a folder where the log goes
  const CliRun doctor = RunCli({"doctor", "--conf", Conf(), "--json"});
  const nlohmann::json row = doctor.CheckRow("audit log");
  ASSERT_TRUE(row.is_object()) << doctor.out;
  EXPECT_EQ(row["verdict"], "fail") << row;
  EXPECT_EQ(doctor.exitCode, 1);

  const CliRun apply = RunCli({"apply", "--conf", Conf()});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_TRUE(Has(apply.err, "the audit log could not be written")) << apply.err;
  EXPECT_EQ(BoardNow(0), clitest::Applied(Board())) << "the write itself stands";
}

// Temporary files a stopped run left in the backup folder: counted by the doctor, swept by the
// next backup once older than a minute, a complete backup among them kept under a name of its own.
TEST_F(CliFiles, StaleTemporaryFilesAreSweptAndACompleteBackupAmongThemIsKept) {
  simfix::UseOneInstrument(Board());
  const auto folder = testsupport::BackupFolderIn(clitest::StateDir());
  std::filesystem::create_directories(folder);
  zo::Backup orphan;
  orphan.serial = "KR7N2P64";
  orphan.time = "2026-01-01T00:00:00Z";
  std::string bytes = Board(std::string("\x05\x00\x00\x00", 4));
  std::copy_n(bytes.begin(), orphan.bytes.size(), orphan.bytes.begin());
  const auto whole = folder / "KR7N2P64-1a2b3c4d-20260101T000000Z.json.AbC123";
  const auto check = folder / ".zoconfig-check-XyZ789";
  const auto fresh = folder / "KR7N2P64-1a2b3c4d-20260101T000000Z.json.QwE456";
  const auto half = folder / "KR7N2P64-1a2b3c4d-20260101T000001Z.json.RtY012";
  // Not names our writes give: a user's own files are never ours to remove.
  const std::vector<std::filesystem::path> users = {folder / "rack-notes.json.backup",
                                                    folder / "KR7N2P64-0-20260101T000000Z.json.x"};
  simfix::WriteFile(whole, zo::BackupText(orphan));
  simfix::WriteFile(check, "");
  simfix::WriteFile(fresh, "being written");
  simfix::WriteFile(half, "{\"format\": \"zoconfig-");
  for (const auto& user : users) simfix::WriteFile(user, "the user's");
  std::vector<std::filesystem::path> old = {whole, check, half};
  old.insert(old.end(), users.begin(), users.end());
  for (const auto& file : old) {
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  }

  const CliRun doctor = RunCli({"doctor", "--conf", Conf(), "--json"});
  const nlohmann::json row = doctor.CheckRow("backup folder");
  ASSERT_TRUE(row.is_object()) << doctor.out;
  EXPECT_EQ(row["verdict"], "warn") << row;
  EXPECT_TRUE(Has(row["detail"].get<std::string>(), "3 temporary file(s)")) << row;

  ASSERT_EQ(RunCli({"apply", "--conf", Conf()}).exitCode, 0);
  for (const auto& gone : {whole, check, half}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(fresh)) << "another run's, still being written";
  for (const auto& user : users) EXPECT_TRUE(std::filesystem::exists(user)) << user;
  int kept = 0;
  for (const auto& backup : clitest::Backups()) {
    if (backup.extension() != ".json") continue;
    if (zo::ParseBackup(simfix::ReadFile(backup)).bytes == orphan.bytes) ++kept;
  }
  EXPECT_EQ(kept, 1) << "the orphan's block is kept under a name of its own";
  EXPECT_TRUE(std::filesystem::exists(folder / zo::BackupFileName(orphan)))
      << "renamed where it lay, under the name its backup gets";
}

#ifndef _WIN32
// A configuration file or a backup path that names something else is named for what it is, and a
// --backup that is a link to nothing is refused before the instrument is opened.
TEST_F(CliFiles, NamesThatAreNoFileAreSaidForWhatTheyAre) {
  simfix::UseOneInstrument(Board());
  const auto dir = simfix::TestDir();
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "nothing", dir / "dangling");
  const std::vector<std::pair<std::string, std::string>> confs = {
      {"folder", "a folder"},
      {"fifo", "a named pipe"},
      {"dangling", "a symbolic link to a file that does not exist"}};
  for (const auto& [name, said] : confs) {
    const CliRun plan = RunCli({"plan", "--conf", (dir / name).string(), "--json"});
    EXPECT_EQ(plan.exitCode, 3) << plan.err;
    EXPECT_TRUE(Has(plan.err, said)) << name << ": " << plan.err;
    EXPECT_EQ(plan.Json()["outcome"], "configuration_file_unreadable") << name;
  }
  const CliRun backup =
      RunCli({"apply", "--conf", Conf(), "--backup", (dir / "dangling").string()});
  EXPECT_EQ(backup.exitCode, 3) << backup.err;
  EXPECT_TRUE(Has(backup.err, "symbolic link to a file that does not exist")) << backup.err;
  EXPECT_FALSE(DeviceOpened());
  EXPECT_EQ(BoardNow(0), Board());
}
#endif

#ifndef _WIN32
// A serial number and a path that are not UTF-8 keep their bytes in the JSON document, the --log
// line, the audit log and the backup, and the program's own backup of such an instrument restores.
TEST_F(CliFiles, BytesThatAreNotUtf8KeepTheirValueEverywhereTheyAreWritten) {
  const std::string serial = std::string("KR7N\xff") + "64";
  simfix::UseOneInstrument(Board(), "", serial);
  const auto log = simfix::TestDir() / "log-\xe9t\xe9.jsonl";
  const CliRun apply =
      RunCli({"--serial", serial, "--log", log.string(), "apply", "--conf", Conf(), "--json"});
  ASSERT_EQ(apply.exitCode, 0) << apply.err;
  const nlohmann::json device = zo::ParseJsonText(apply.out)["devices"][0];
  EXPECT_EQ(device["device"]["serial"], serial) << apply.out;
  const std::string backup = device["backup"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(backup)) << backup;
  const std::string logged = simfix::ReadFile(log);
  EXPECT_EQ(zo::ParseJsonText(logged.substr(0, logged.find('\n')))["device"]["serial"], serial);
  const std::string audit = simfix::ReadFile(clitest::StateDir() / "zoconfig" / "audit.log");
  const nlohmann::json line = zo::ParseJsonText(audit.substr(0, audit.find('\n')));
  EXPECT_EQ(line["device"]["serial"], serial) << audit;
  EXPECT_EQ(line["backup"], backup) << audit;
  EXPECT_EQ(zo::LoadBackup(backup).serial, serial);

  const CliRun last = RunCli({"--serial", serial, "restore", "--last"});
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(BoardNow(0), Board());
  ASSERT_EQ(RunCli({"--serial", serial, "apply", "--conf", Conf()}).exitCode, 0);
  const CliRun file = RunCli({"--serial", serial, "restore", backup});
  EXPECT_EQ(file.exitCode, 0) << file.err;
  EXPECT_EQ(BoardNow(0), Board());
}
#endif

// ---- A backup with a key twice ------------------------------------------------------------------

TEST_F(CliFiles, RestoreOfABackupWithAKeyTwiceWritesNothing) {
  simfix::UseOneInstrument(Board());
  const std::string text = simfix::ReadFile(SavedBackup());
  std::string other = Board();
  other[20] = static_cast<char>(other[20] ^ 0xFF);
  const std::string doubled =
      text.substr(0, text.rfind('}')) + ", \"bytes\": \"" +
      zo::HexBytes(reinterpret_cast<const uint8_t*>(other.data()), other.size()) + "\"}";
  const auto file = simfix::TestDir() / "doubled.json";
  simfix::WriteFile(file, doubled);
  const CliRun run = RunCli({"restore", file.string()});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "\"bytes\" appears twice")) << run.err;
  EXPECT_TRUE(clitest::WrittenPieces().empty());
  EXPECT_EQ(BoardNow(0), Board());
}

}  // namespace

// Runs started together with one log that does not exist yet: every run that ends well has its
// line in it, and none fails because another made the file first. (A check that made the file and
// removed it again lost the lines appended in between, and failed runs with "File exists".)
TEST_F(CliFiles, RunsStartedTogetherWithANewLogEachLeaveTheirLine) {
  constexpr int kRuns = 16;
  std::string devices = "[";
  for (int i = 0; i < kRuns; ++i) {
    devices += (i == 0 ? "" : ", ") + Instrument(i, "KR7N2P64", Board());
  }
  simfix::UseScenario(devices + "]");
  const std::string conf = clitest::WriteConf().string();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto log = simfix::TestDir() / ("audit-" + std::to_string(round) + ".jsonl");
    std::vector<std::vector<std::string>> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back({"--index", std::to_string(i), "plan", "--conf", conf, "--log", log.string()});
    }
    const std::vector<CliRun> results = clitest::RunCliTogether(runs);
    for (const CliRun& run : results) EXPECT_EQ(run.exitCode, 10) << run.err;
    const std::string text = simfix::ReadFile(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRuns) << text;
  }
}
