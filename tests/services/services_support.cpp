/*
 * Turns short table rows into the files a service test starts from: backups of a made-up
 * instrument and an audit log. Board bytes are built first, then cut to a block, and the block
 * feeds both the backups and the fingerprints. Scratch creates its folder on construction, so
 * Plant and Log can write straight away, and both resolve file names through PathOf. A log line
 * therefore names the same path as the file planted under that name.
 */
#include "services_support.h"

#include <algorithm>
#include <filesystem>

#include "files/audit_log.h"
#include "instrument_data.h"
#include "platform.h"
#include "sim_fixture.h"
#include "state_folder.h"
#include "test_bytes.h"

namespace servicestest {
namespace {

// The text with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string BoardWith(const std::string& bytes8To11, bool otherIdentity) {
  std::string board = testdata::Board(testbytes::FromHex(bytes8To11));
  // XOR with a non-zero mask changes the byte whatever it held.
  if (otherIdentity) board[20] = static_cast<char>(board[20] ^ 0x5A);
  return board;
}

zo::Block BlockOf(const std::string& board) {
  zo::Block block{};
  // The board must hold at least a block's bytes; whatever follows them is left out.
  std::copy_n(board.begin(), block.size(), block.begin());
  return block;
}

std::string InstrumentFingerprint() { return zo::Fingerprint(BlockOf(BoardWith(kNow))); }

std::string TestName(const char* rowName) {
  std::string name;
  for (const char* c = rowName; *c != '\0'; ++c) {
    // Rows that differ only in punctuation get the same name: "a-b" and "a b" both become "a_b",
    // and GoogleTest wants unique names within a suite.
    const bool plain =
        (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    name += plain ? *c : '_';
  }
  return name;
}

zo::Backup BackupOf(const Planted& file) {
  zo::Backup backup;
  backup.serial = file.serial;
  backup.firmware = "2.05";
  backup.time = file.time;
  backup.program = "services_tests";
  backup.bytes = BlockOf(BoardWith(file.bytes8To11, file.otherIdentity));
  backup.location = file.location;
  return backup;
}

Scratch::Scratch() : folder_(testsupport::BackupFolderIn(simfix::TestDir() / "state").string()) {
  std::filesystem::create_directories(folder_);
}

std::string Scratch::PathOf(const std::string& name) const {
  const std::string named = Replaced(name, "{fp}", InstrumentFingerprint());
  // With the folder at state/x, "../log" becomes state/log: the three characters are cut and the
  // parent is put in front.
  if (named.rfind("../", 0) == 0) {
    return std::filesystem::path(folder_).parent_path().string() + plat::PathSeparator() +
           named.substr(3);
  }
  return folder_ + plat::PathSeparator() + named;
}

void Scratch::Plant(const std::vector<Planted>& files) const {
  for (const Planted& file : files) {
    // An empty text still counts as set and gives an empty file.
    simfix::WriteFile(PathOf(file.name), file.text != nullptr ? std::string(file.text)
                                                              : zo::BackupText(BackupOf(file)));
  }
}

void Scratch::Log(const std::vector<Logged>& lines, bool crlf) const {
  const zo::BackupStore store = Store();
  std::string text;
  for (const Logged& l : lines) {
    if (l.raw != nullptr) {
      // The quotes around the JSON string are cut off below, because "{dir}" stands inside a
      // string of the raw line; the escapes stay.
      const std::string dir = simfix::JsonString(folder_ + plat::PathSeparator());
      text += Replaced(Replaced(l.raw, "{fp}", InstrumentFingerprint()), "{dir}",
                       dir.substr(1, dir.size() - 2));
    } else {
      zo::Writer writer;
      writer.serial = l.serial;
      writer.description = "ZORadiradez";
      writer.firmware = "2.05";
      writer.location = l.location;
      zo::AuditRecord record = zo::WriteSession(store, writer).RecordOf(l.command, l.outcome);
      record.fingerprint = zo::Fingerprint(BlockOf(BoardWith(kBefore, l.otherIdentity)));
      record.before8To11 = kBefore;
      record.after8To11 = kNow;
      if (*l.backup != '\0') record.backup = PathOf(l.backup);
      if (l.session != nullptr) record.session = l.session;
      nlohmann::ordered_json line = zo::AuditLine(record);
      // The time is overwritten before the line becomes text, so the log does not depend on the
      // clock.
      line["time"] = kLogTime;
      text += zo::AuditLineText(line);
    }
    text += crlf ? "\r\n" : "\n";
  }
  simfix::WriteFile(store.AuditLogPath(), text);
}

}  // namespace servicestest
