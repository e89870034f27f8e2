#include "instrument/board_ops.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>

namespace zo {
namespace {

constexpr std::size_t kOptionWordOffset = offsetof(tPcbIDData, OptionWord);
constexpr std::size_t kFlagWordOffset = offsetof(tPcbIDData, FlagWord);
constexpr const char* kTextNotOpen = "The instrument is not open.";

// Runs one exchange of the connection: it failed when it says so or raised an error.
template <typename Body>
ExchangeOutcome Run(tUSBbase& device, Body body) {
  try {
    if (body()) return {};
  } catch (const std::exception& e) {
    return {false, e.what(), e.what()};
  }
  std::string status = device.GetStatusText();
  return {false, status, std::move(status)};
}

// The step that failed, named in front of its cause.
ExchangeOutcome& Named(ExchangeOutcome& e, const char* step, int piece) {
  if (!e.ok) e.detail = step + std::to_string(piece) + ": " + e.detail;
  return e;
}

std::span<uint8_t> Piece(Block& block, int i) {
  return std::span<uint8_t>(block).subspan(static_cast<std::size_t>(i) * kPieceSize, kPieceSize);
}

std::span<const uint8_t> Piece(const Block& block, int i) {
  return std::span<const uint8_t>(block).subspan(static_cast<std::size_t>(i) * kPieceSize,
                                                 kPieceSize);
}

ExchangeOutcome NotOpen() { return {false, kTextNotOpen, kTextNotOpen}; }

}  // namespace

ConfFlags FlagsOfBlock(const Block& block) {
  ConfFlags flags;
  flags.flag1 = (block[kFlagWordOffset] & 1) != 0;
  flags.flag2 = (block[kOptionWordOffset] & 1) != 0;
  flags.flag3 = (block[kOptionWordOffset] & 2) != 0;
  flags.flag4 = (block[kOptionWordOffset] & 4) != 0;
  return flags;
}

Block PlanBlock(const Block& current, const ConfFlags& flags) {
  // The same steps as the window's apply, on a copy of the record.
  tPcbIDData record{};
  std::memcpy(&record, current.data(), sizeof record);
  record.FlagWord = static_cast<uint16_t>(flags.flag1 ? 1 : 0);
  record.OptionWord =
      static_cast<uint16_t>((flags.flag2 ? 1 : 0) | (flags.flag3 ? 2 : 0) | (flags.flag4 ? 4 : 0));
  Block wanted = current;
  std::memcpy(wanted.data(), &record, sizeof record);
  return wanted;
}

ExchangeOutcome ReadBlock(tUSBbase& device, Block& block) {
  if (!device.Opened) return NotOpen();
  // The rest of a reply to an exchange that failed earlier would be taken as the next answer.
  ExchangeOutcome e = Run(device, [&] { return device.DiscardPendingInput(); });
  for (int i = 0; i < kBlockPieces && e.ok; ++i) {
    e = Run(device,
            [&] { return device.ReadPcbIDData(i * kMaxPcbPiece, kMaxPcbPiece, Piece(block, i)); });
    Named(e, "reading piece ", i);
  }
  return e;
}

ExchangeOutcome WritePieces(tUSBbase& device, const Block& block, const PieceSet& pieces,
                            PieceSet& written) {
  if (!device.Opened) return NotOpen();
  for (int j = 0; j < kBlockPieces; ++j) {
    if (!pieces[static_cast<std::size_t>(j)]) continue;
    written[static_cast<std::size_t>(j)] = true;
    ExchangeOutcome e = Run(device, [&] {
      return device.WritePcbIDData(j * kMaxPcbPiece, kMaxPcbPiece, Piece(block, j));
    });
    if (!e.ok) return Named(e, "writing piece ", j);
  }
  return {};
}

namespace {

// The pieces in the form "1 3", for a report's text.
std::string PieceNumbers(const PieceSet& pieces) {
  std::string text;
  for (const int p : PieceList(pieces)) text += (text.empty() ? "" : " ") + std::to_string(p);
  return text;
}

// An exchange's reason for a report, never empty.
std::string Reason(const ExchangeOutcome& e) {
  return e.detail.empty() ? std::string("the exchange failed without a reason given") : e.detail;
}

// Whether anything may be sent: a link out of step (a request that did not go out whole) is put
// back in step first. Where it cannot be, the report says so and nothing more is sent.
bool BackInStep(tUSBbase& device, WriteReport& report) {
  if (!device.OutOfStep()) return true;
  const ExchangeOutcome resync = Run(device, [&] { return device.Resynchronise(); });
  if (resync.ok) return true;
  report.result = WriteResult::kOutOfStep;
  report.afterKnown = false;
  report.differing = report.written;
  report.differingKnown = false;
  report.detail += "; " + Reason(resync);
  return false;
}

// After a failed write or read-back: the pieces that may have changed go back as they were
// read, and the block is read again to see what the instrument holds. That read decides: the
// block as it was first is rolled back, whatever the rollback's write answered (its bytes may
// have been stored with the acknowledgement lost).
void RollBack(tUSBbase& device, WriteReport& report) {
  if (!BackInStep(device, report)) return;
  PieceSet rewritten{};
  // Whatever a failed exchange left unread must not be taken for a reply to the rollback.
  const ExchangeOutcome purge = Run(device, [&] { return device.DiscardPendingInput(); });
  const ExchangeOutcome put =
      purge.ok ? WritePieces(device, report.before, report.written, rewritten) : purge;
  if (!BackInStep(device, report)) return;
  Block check{};
  const ExchangeOutcome read = ReadBlock(device, check);
  if (read.ok) {
    report.after = check;
    report.afterKnown = true;
    report.differing = DifferingPieces(check, report.before);
    report.differingKnown = true;
    if (!AnyPiece(report.differing)) {
      report.result = WriteResult::kRolledBack;
      return;
    }
    report.result = WriteResult::kPartlyWritten;
    report.detail += "; rollback failed: ";
    if (!put.ok) report.detail += Reason(put) + "; ";
    report.detail +=
        "the block read again differs from before in pieces " + PieceNumbers(report.differing);
    return;
  }
  report.afterKnown = false;
  report.differing = report.written;
  report.differingKnown = false;
  // The read's own request may have gone out in part: then the link is out of step again.
  report.result = device.OutOfStep() ? WriteResult::kOutOfStep : WriteResult::kPartlyWritten;
  report.detail += "; rollback failed: ";
  if (!put.ok) report.detail += Reason(put) + "; ";
  report.detail += "reading the block again: " + Reason(read);
}

}  // namespace

WriteReport WriteBlock(tUSBbase& device, const std::function<WritePlan(const Block&)>& makeWanted,
                       const WriteOptions& options,
                       const std::function<std::string(const Block&)>& saveBackup) {
  WriteReport report;
  const ExchangeOutcome read = ReadBlock(device, report.before);
  if (!read.ok) {
    report.result = WriteResult::kReadFailed;
    report.detail = read.detail;
    return report;
  }
  WritePlan plan = makeWanted(report.before);
  if (plan.refused) {
    report.result = WriteResult::kRefused;
    report.detail = std::move(plan.reason);
    report.refusedOffsets = std::move(plan.offsets);
    return report;
  }
  report.wanted = plan.block;
  const PieceSet changing = DifferingPieces(report.before, report.wanted);
  if (!AnyPiece(changing)) {
    report.result = WriteResult::kUnchanged;
    report.after = report.before;
    return report;
  }
  report.planned = options.writeAll ? PieceSet{true, true, true, true} : changing;

  if (saveBackup) {
    std::string failure;
    try {
      failure = saveBackup(report.before);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      report.result = WriteResult::kBackupFailed;
      report.detail = failure;
      return report;
    }
  }

  const ExchangeOutcome write = WritePieces(device, report.wanted, report.planned, report.written);
  if (!write.ok) {
    report.detail = write.detail;
    RollBack(device, report);
    return report;
  }
  if (options.verify) {
    Block after{};
    const ExchangeOutcome back = ReadBlock(device, after);
    if (!back.ok) {
      report.detail = "read-back failed: " + back.detail;
      RollBack(device, report);
      return report;
    }
    report.after = after;
    report.afterKnown = true;
    if (after != report.wanted) {
      report.detail =
          "read-back differs in pieces " + PieceNumbers(DifferingPieces(after, report.wanted));
      RollBack(device, report);
      return report;
    }
    report.verified = true;
  }
  report.result = WriteResult::kWritten;
  return report;
}

void EndSession(tUSBbase& device) {
  try {
    if (!device.OutOfStep() || device.Resynchronise()) device.SetLowPowerMode();
  } catch (const std::exception&) {
    // The link is closed all the same.
  }
  try {
    device.CloseDriver();
  } catch (const std::exception&) {
    // Nothing more to do: the handle is gone either way.
  }
}

}  // namespace zo
