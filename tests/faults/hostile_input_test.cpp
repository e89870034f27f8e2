// Hostile inputs, tried through the window logic with the simulator behind it: configuration
// files that are empty, huge, binary, a folder, unreadable, locked by a writer or a symbolic link
// loop, and scenarios whose devices lie. Each row says what the user must see; in every row the
// instrument's board data is unchanged afterwards, and the close does exactly what the open earned.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors.h"
#include "faults_support.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "platform.h"
#include "reference_decoder.h"
#include "sim_fixture.h"
#include "window/main.h"
#include "write_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace {

namespace fs = std::filesystem;

// Makes a file unreadable for this process: no permissions, and, for root, the capabilities
// that override file permissions switched off for as long as the object lives.
class Unreadable {
 public:
  explicit Unreadable(const fs::path& path) : path_(path) {
    fs::permissions(path, fs::perms::none);
#ifdef __linux__
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) == 0) {
      __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
      reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      restore_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
#endif
    std::ifstream probe(path);
    works_ = !probe.is_open();
  }
  ~Unreadable() {
#ifdef __linux__
    if (restore_) syscall(SYS_capset, &header_, saved_);
#endif
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
  }
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;
  bool Works() const { return works_; }

 private:
  fs::path path_;
  bool works_ = false;
#ifdef __linux__
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool restore_ = false;
#endif
};

// What the user must see after the creation.
enum class Expect {
  kReady,          // no box, Apply enabled, the flags as the reference decoding says
  kNoConfFile,     // the no-file box and a quit request; the instrument is not even opened
  kConfError,      // an error box naming the file; Apply disabled; the close still closes
  kStatusText,     // the connection's status text in a plain box; Apply disabled
  kApplyTruthful,  // ready; a click on Apply either fails and says so, changing nothing, or
                   // succeeds with exactly the intended result
};

struct Situation {
  fs::path dir;
  fs::path conf;
  std::string devices;                           // the scenario's "devices"
  std::string confContent;                       // for the reference decoding, where it applies
  std::optional<testsupport::WriteLock> writer;  // held during the creation
  std::optional<Unreadable> unreadable;          // likewise
  std::string skip;                              // not empty: this system cannot make the situation
};

struct Row {
  const char* name;
  std::function<void(Situation&)> make;
  Expect expect;
  const char* text = "";  // kStatusText: the box's text
  int deviceCount = 1;    // DeviceCount after a successful open
  // The serial numbers and descriptions listed, where the row is about them.
  // `= {}`: GCC's -Wmissing-field-initializers wants it for the rows that leave the member out.
  // NOLINTBEGIN(readability-redundant-member-init)
  std::vector<std::string> serials = {};
  std::vector<std::string> descriptions = {};
  // NOLINTEND(readability-redundant-member-init)
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string Instrument(const std::string& extra, const fs::path& board,
                       const std::string& serial = kSerialNumber1) {
  return R"({"serial": ")" + serial + R"(", "description": "ZORadiradez", "instrument": {)" +
         extra + (extra.empty() ? "" : ", ") + R"("board_data": )" +
         simfix::JsonString(board.string()) + "}}";
}

fs::path BoardPath(const Situation& s) { return s.dir / "board.bin"; }

void GoodConf(Situation& s) {
  s.confContent = faults::ConfLine(faults::ConfText());
  simfix::WriteFile(s.conf, s.confContent);
}

void OneInstrument(Situation& s, const std::string& extra = "") {
  s.devices = "[" + Instrument(extra, BoardPath(s)) + "]";
}

// ---- The rows ------------------------------------------------------------------------------

void EmptyConf(Situation& s) {
  simfix::WriteFile(s.conf, "");
  OneInstrument(s);
}

// A first line longer than 2 GiB (past what a 32-bit long counts): a base64 header, then zero
// bytes, which the decoder skips, and no line end at all. The file takes no room on a disk that
// keeps holes. Unoptimised builds with sanitizers take 64 MiB: many times the reader's buffer,
// and the same code paths, at a small part of the time.
#ifdef NDEBUG
constexpr uintmax_t kHugeLineBytes = (uintmax_t{2} << 30) + (uintmax_t{64} << 10);
#else
constexpr uintmax_t kHugeLineBytes = uintmax_t{64} << 20;
#endif

// Makes the file `bytes` long by writing its last byte (a zero) through a 64-bit seek: a 32-bit
// runtime refuses to resize a file past 2 GiB, but seeks and writes there.
void ExtendWithZeros(const fs::path& path, uintmax_t bytes) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"r+b");
  const bool placed =
      file != nullptr && _fseeki64(file, static_cast<__int64>(bytes - 1), SEEK_SET) == 0;
#else
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  const bool placed = file != nullptr && fseeko(file, static_cast<off_t>(bytes - 1), SEEK_SET) == 0;
#endif
  const bool written = placed && std::fputc(0, file) != EOF;
  const bool closed = file != nullptr && std::fclose(file) == 0;
  if (!written || !closed) throw std::runtime_error("cannot make " + path.string() + " that long");
}

void HugeConf(Situation& s) {
  s.confContent = faults::ConfLine(faults::ConfText());
  s.confContent.resize(s.confContent.size() - 2);  // no line end after the header
  simfix::WriteFile(s.conf, s.confContent);
  ExtendWithZeros(s.conf, kHugeLineBytes);
  OneInstrument(s);
}

// Bytes of every value, line feeds, NULs and a carriage return late in the file.
void BinaryConf(Situation& s) {
  std::string bytes;
  uint32_t state = 20240521;  // a fixed sequence, so that a failure can be looked at again
  for (int i = 0; i < 5000; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes += static_cast<char>(state >> 24);
  }
  bytes.erase(
      std::remove_if(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == 26; }),
      bytes.end());
  bytes.insert(4000, "\r");
  s.confContent = bytes;
  simfix::WriteFile(s.conf, bytes);
  OneInstrument(s);
}

void ConfIsFolder(Situation& s) {
  fs::create_directory(s.conf);
  fs::create_directory(s.conf / "inside");
  OneInstrument(s);
}

void UnreadableConf(Situation& s) {
  GoodConf(s);
  OneInstrument(s);
#ifdef _WIN32
  s.skip = "Wine maps file access rights to the POSIX ones of its root user";
#else
  s.unreadable.emplace(s.conf);
  if (!s.unreadable->Works()) s.skip = "this process reads files whatever their permissions";
#endif
}

void LockedConf(Situation& s) {
  GoodConf(s);
  OneInstrument(s);
  s.writer.emplace(s.conf.string());
  if (!s.writer->Held()) s.skip = "cannot hold the file for writing";
}

void SymlinkLoop(Situation& s) {
  std::error_code error;
  fs::create_symlink(s.conf.filename(), s.conf, error);  // Tolvane.conf -> Tolvane.conf
  if (error) s.skip = "cannot make a symbolic link here: " + error.message();
  OneInstrument(s);
}

// Twelve attached devices, all under the instrument's serial number.
void TwelveSameSerial(Situation& s) {
  GoodConf(s);
  s.devices = "[";
  for (int i = 0; i < 12; ++i) s.devices += (i > 0 ? ", " : "") + Instrument("", BoardPath(s));
  s.devices += "]";
}

// A device ahead of ours whose serial number and description fill the driver's 64 bytes without
// a terminator, and one whose names are longer still.
void NamesWithoutTerminator(Situation& s) {
  GoodConf(s);
  const std::string full(64, 'N');
  const std::string longer(100, 'L');
  s.devices = R"([{"serial": ")" + full + R"(", "description": ")" + full + R"("}, )" +
              R"({"serial": ")" + longer + R"(", "description": ")" + longer + R"("}, )" +
              Instrument("", BoardPath(s)) + "]";
}

// The sign-on reply runs past its seven bytes on both attempts.
void LongSignOn(Situation& s) {
  GoodConf(s);
  OneInstrument(s, R"("signon": "ZIVOZOZIVOZO")");
}

// The version reply runs past its five bytes; the rest waits in the queue for the next read.
void LongVersion(Situation& s) {
  GoodConf(s);
  OneInstrument(s, R"("firmware": "2.05 and then some")");
}

// A scenario the simulator refuses: every call fails.
void RefusedScenario(Situation& s) {
  GoodConf(s);
  s.devices = R"([{"serial": 7}])";
}

const std::vector<Row>& Rows() {
  const std::string n49(49, 'N');
  const std::string l49(49, 'L');
  static const std::vector<Row> rows = {
      {"EmptyConf", EmptyConf, Expect::kReady},
      {"HugeConf", HugeConf, Expect::kReady},
      {"BinaryConf", BinaryConf, Expect::kReady},
      {"ConfIsFolder", ConfIsFolder, Expect::kNoConfFile},
      {"UnreadableConf", UnreadableConf, Expect::kConfError},
      {"LockedConf", LockedConf, Expect::kConfError},
      {"SymlinkLoop", SymlinkLoop, Expect::kNoConfFile},
      {"TwelveDevicesSameSerial", TwelveSameSerial, Expect::kReady, "", 12,
       std::vector<std::string>(10, kSerialNumber1), std::vector<std::string>(10, "ZORadiradez")},
      {"NamesWithoutTerminator",
       NamesWithoutTerminator,
       Expect::kReady,
       "",
       3,
       {n49, l49, kSerialNumber1},
       {n49, l49, "ZORadiradez"}},
      {"SignOnLongerThanAsked", LongSignOn, Expect::kStatusText, kTextPicAbsent},
      // The surplus of the version reply is dropped before the apply's first request.
      {"VersionLongerThanAsked", LongVersion, Expect::kReady},
      {"RefusedScenario", RefusedScenario, Expect::kStatusText, kTextNotDetected},
  };
  return rows;
}

class HostileInput : public simfix::SimTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override { plat::SetDecimalSeparatorOverride('.'); }
  void TearDown() override {
    plat::SetDecimalSeparatorOverride('\0');
    simfix::SimTest::TearDown();
  }
};

TEST_P(HostileInput, GetsAClearAnswerAndLeavesTheInstrumentAlone) {
  const Row& row = GetParam();
  Situation s;
  s.dir = simfix::TestDir();
  s.conf = s.dir / kConfFileName;
  simfix::WriteFile(BoardPath(s), faults::OriginalBoard());
  row.make(s);
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  simfix::UseScenario(s.devices);

  faults::RecordingHost host((s.dir / "ZOConfig.exe").string());
  bool applied = false;  // only a row that clicks Apply may change the board, and only rightly
  {
    TForm1 form(host, host.exePath, zo::BackupStore{});  // no backups
    form.OnCreate();
    s.writer.reset();
    s.unreadable.reset();
    const std::vector<std::string> boxes = host.boxes;

    switch (row.expect) {
      case Expect::kReady:
      case Expect::kApplyTruthful: {
        EXPECT_EQ(boxes, std::vector<std::string>{});
        EXPECT_TRUE(form.ApplyEnabled());
        EXPECT_EQ(form.Device->DeviceCount, row.deviceCount);
        const auto flags = reference::Flags(reference::Decode(reference::FirstLine(s.confContent)));
        EXPECT_EQ(
            (std::vector<bool>{form.ConfFlag1, form.ConfFlag2, form.ConfFlag3, form.ConfFlag4}),
            std::vector<bool>(flags.begin(), flags.end()));
        break;
      }
      case Expect::kNoConfFile:
        EXPECT_EQ(boxes, std::vector<std::string>{kTextNoConfFile});
        EXPECT_EQ(host.quits, 1);
        EXPECT_EQ(form.Device, nullptr);
        EXPECT_TRUE(simfix::Transcript().empty()) << "the instrument was touched";
        break;
      case Expect::kConfError:
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].rfind("error:", 0), 0u) << boxes[0];
        EXPECT_NE(boxes[0].find(kConfFileName), std::string::npos) << boxes[0];
        EXPECT_TRUE(form.DriverOpened);
        EXPECT_FALSE(form.ApplyEnabled());
        break;
      case Expect::kStatusText:
        EXPECT_EQ(boxes, std::vector<std::string>{row.text});
        EXPECT_FALSE(form.DriverOpened);
        EXPECT_FALSE(form.ApplyEnabled());
        break;
    }

    if (row.expect == Expect::kApplyTruthful) {
      form.OnApplyClick();
      ASSERT_EQ(host.boxes.size(), 1u);
      applied = host.boxes[0] == kTextApplied;
      if (!applied) {
        EXPECT_EQ(host.boxes[0].rfind(kTextApplyFailed, 0), 0u) << host.boxes[0];
      }
      EXPECT_EQ(form.ApplyEnabled(), !applied);
    }
    for (std::size_t i = 0; i < row.serials.size(); ++i) {
      EXPECT_EQ(form.Device->Serials[i], row.serials[i]) << i;
      EXPECT_EQ(form.Device->Descriptions[i], row.descriptions[i]) << i;
    }

    const std::size_t beforeClose = simfix::Transcript().size();
    const bool opened = form.DriverOpened;
    form.OnClose();
    const std::vector<faults::Line> close = faults::ParseTranscript(simfix::Transcript());
    const auto closes =
        std::count_if(close.begin() + static_cast<std::ptrdiff_t>(beforeClose), close.end(),
                      [](const faults::Line& l) { return l.call == "FT_Close"; });
    EXPECT_EQ(closes, opened ? 1 : 0);
    EXPECT_EQ(host.boxes.size(), row.expect == Expect::kApplyTruthful ? 1u : boxes.size());
  }
  UnloadDriverLibrary();

  EXPECT_EQ(faults::Hex(simfix::ReadFile(BoardPath(s))),
            faults::Hex(applied ? faults::IntendedBoard() : faults::OriginalBoard()))
      << "the instrument's board data changed";
  if (!applied) {
    for (const faults::Line& line : faults::ParseTranscript(simfix::Transcript())) {
      EXPECT_FALSE(line.call == "FT_Write" && line.Field("data").rfind("26", 0) == 0)
          << "board data was sent: " << line.text;
    }
  }
  std::error_code ignored;
  fs::remove(s.conf, ignored);  // the huge file goes at once, whatever the test's outcome
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
