// The web page's front end: TForm1 behind a FormHost whose boxes are the page's own modal dialogs,
// and the few calls the page's script makes (app.js). Each call runs to its end, awaiting the
// port and the dialogs through asyncify; a call that comes while another runs is refused here and
// never reaches the core. What the page shows is worded here or by the core; the script draws it.
#include <emscripten.h>

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "files/audit_log.h"
#include "files/conf_file.h"
#include "instrument/D2XXUnit.h"
#include "instrument/usb_base.h"
#include "platform.h"
#include "services/backup_store.h"
#include "services/write_session.h"
#include "web_serial.h"
#include "window/main.h"

namespace {

// clang-format off
EM_ASYNC_JS(void, JsShowBox, (const char* kind, const char* title, const char* text), {
  await Module.zoPage.box(UTF8ToString(kind), UTF8ToString(title), UTF8ToString(text));
});
EM_ASYNC_JS(int, JsAskYesNo, (const char* title, const char* text), {
  return (await Module.zoPage.ask(UTF8ToString(title), UTF8ToString(text))) ? 1 : 0;
});
EM_JS(void, JsSetApplyEnabled, (int enabled), { Module.zoPage.setApplyEnabled(!!enabled); });
EM_JS(void, JsShow, (const char* what, const char* text), {
  Module.zoPage.show(UTF8ToString(what), UTF8ToString(text));
});
// clang-format on

void Show(const char* what, const std::string& text) { JsShow(what, text.c_str()); }

class PageHost : public FormHost {
 public:
  std::string title;
  void ShowPlainMessage(const std::string& text) override {
    JsShowBox("plain", title.c_str(), text.c_str());
  }
  void ShowErrorBox(const std::string& text) override {
    JsShowBox("error", title.c_str(), text.c_str());
  }
  void SetApplyEnabled(bool enabled) override { JsSetApplyEnabled(enabled ? 1 : 0); }
  void PostQuit() override { Show("session", "ended"); }
  void RemoveWindow() override { Show("session", "ended"); }
  bool AskYesNo(const std::string& text) override {
    return JsAskYesNo(title.c_str(), text.c_str()) != 0;
  }
};

PageHost host;
// The driver layer over Web Serial, started at the first open and kept for the page's life.
std::optional<DriverLibraryScope> driver;
zo::BackupStore backups;
std::unique_ptr<TForm1> form;
bool running = false;

// One call at a time: a second click while a call awaits the port or a dialog is refused here.
class OneAtATime {
 public:
  OneAtATime() : refused_(running) { running = true; }
  ~OneAtATime() {
    if (!refused_) running = false;
  }
  OneAtATime(const OneAtATime&) = delete;
  OneAtATime& operator=(const OneAtATime&) = delete;
  bool Refused() const { return refused_; }

 private:
  bool refused_;
};

bool InstrumentOpen() { return form && form->DriverOpened && form->Device && form->Device->Opened; }

// What the page says under the title about the instrument: signed on, or why not in words that
// say what to do.
void ShowInstrument() {
  if (InstrumentOpen()) {
    Show("instrument", "Signed on: serial number " + form->Device->OpenedSerial + ", firmware " +
                           form->Device->FirmwareText() + ".");
    return;
  }
  if (!form || !form->Device) return;
  const tUSBbase& device = *form->Device;
  if (!device.OpenProblem.Empty()) {
    Show("problem", "The port could not be opened: " + device.OpenProblem.text +
                        ". Close the other program that uses it, or choose another port.");
  } else if (device.StatusText == kTextPicAbsent) {
    Show("problem",
         "The chosen port is open, but no instrument answered there (no ZIVOZO reply). Choose "
         "the instrument's port, check that the instrument is switched on, and try again.");
  } else {
    Show("problem", device.StatusText);
  }
}

std::string OnOff(bool flag) { return flag ? "on" : "off"; }

// How a restore from a backup file ended, in the page's words.
std::string RestoreText(const zo::WriteSessionResult& r, const std::string& name) {
  const zo::WriteReport& w = r.report;
  switch (r.outcome) {
    case zo::Outcome::kUnchanged:
      return "The instrument already holds the board data of " + name + ". Nothing was written.";
    case zo::Outcome::kRestored:
    case zo::Outcome::kApplied:
    case zo::Outcome::kWrittenUnverified:
      return "The board data of " + name + " is back on the instrument, read back and verified.";
    case zo::Outcome::kRolledBack:
      return "The restore failed (" + w.detail +
             "). The instrument was put back as it was before, read back and verified.";
    case zo::Outcome::kReadFailed:
    case zo::Outcome::kBackupFailed:
    case zo::Outcome::kRefused:
    case zo::Outcome::kNoBackup:
      return "Nothing was written: " + w.detail + ".";
    case zo::Outcome::kPartlyWritten:
    case zo::Outcome::kWriting:
    case zo::Outcome::kLinkOutOfStep:
      break;
  }
  return "The restore failed (" + w.detail + "); the instrument is left partly written (" +
         zo::OutcomeName(r.outcome) + "). The board data before the restore is saved in " +
         r.backup.value_or("no backup") + ".";
}

template <typename Body>
int Run(Body body) {
  const OneAtATime once;
  if (once.Refused()) return -1;
  try {
    body();
  } catch (const std::exception& e) {
    host.ShowErrorBox(ErrorBoxText(e.what()));
  }
  return 0;
}

}  // namespace

extern "C" {

// The configuration file the page put at `path`: its four flags, or why it is no configuration
// (the command-line program's words). 1 when it is one.
EMSCRIPTEN_KEEPALIVE int zo_page_conf(const char* path) {
  int ok = 0;
  const int ran = Run([&] {
    const std::string decoded = DecodeConfFile(path);
    if (const std::string problem = ConfProblem(decoded); !problem.empty()) {
      Show("conf-problem", problem + "; nothing will be written");
      return;
    }
    const ConfFlags f = ConfFlagsOf(decoded);
    Show("conf-flags", "flag 1 " + OnOff(f.flag1) + ", flag 2 " + OnOff(f.flag2) + ", flag 3 " +
                           OnOff(f.flag3) + ", flag 4 " + OnOff(f.flag4));
    ok = 1;
  });
  return ran < 0 ? ran : ok;
}

// The window's start on the chosen port, which answers to the serial number the user picked:
// the configuration file beside the program, the instrument opened and signed on. 1 when the
// Apply button is enabled.
EMSCRIPTEN_KEEPALIVE int zo_page_open(const char* serial) {
  int ok = 0;
  const int ran = Run([&] {
    if (form) {
      form->OnClose();
      form.reset();
    }
    if (!driver) driver.emplace();
    plat::web::SetPortSerial(serial == nullptr ? "" : serial);
    host.title = ApplicationTitle(plat::ExecutablePath());
    backups = zo::UserBackupStore();
    form = std::make_unique<TForm1>(host, backups);
    form->OnCreate();
    ShowInstrument();
    ok = form->ApplyEnabled() ? 1 : 0;
  });
  return ran < 0 ? ran : ok;
}

EMSCRIPTEN_KEEPALIVE int zo_page_apply() {
  return Run([] {
    if (form) form->OnApplyClick();
  });
}

EMSCRIPTEN_KEEPALIVE int zo_page_undo() {
  return Run([] {
    if (!InstrumentOpen()) {
      host.ShowPlainMessage("Choose the instrument first.");
      return;
    }
    form->OnUndoClick();
  });
}

// The session's end, as the window's close: the low-power command, then the port closed.
EMSCRIPTEN_KEEPALIVE int zo_page_close() {
  return Run([] {
    if (!form) return;
    form->OnClose();
    form.reset();
    plat::StopDriverBackend();
  });
}

// A backup file the user chose, brought back by the one write session: refused when it is of
// another instrument, verified, rolled back on a failure.
EMSCRIPTEN_KEEPALIVE int zo_page_restore(const char* path, const char* name) {
  return Run([&] {
    if (!InstrumentOpen()) {
      host.ShowPlainMessage("Choose the instrument first.");
      return;
    }
    const zo::Backup backup = zo::LoadBackup(path);
    tUSBbase& device = *form->Device;
    zo::Writer writer;
    writer.program = std::string("ZOConfig ") + ZO_VERSION;
    writer.serial = device.OpenedSerial;
    writer.firmware = device.FirmwareText();
    const zo::WriteSession session(backups, writer);
    std::optional<zo::FoundBackup> from;
    const zo::WriteSessionResult r = session.Restore(device, zo::RestoreFrom::File(backup), false,
                                                     zo::WriteOptions{false, true}, {}, from);
    session.AppendToUserLog(r.audit);
    host.ShowPlainMessage(RestoreText(r, name));
  });
}

// The page's start: the serial numbers an instrument carries, for the user to pick the one on its
// label (Web Serial tells none), and what the page's audit log says of the last visit: a write
// session whose "writing" line has no line of how it ended was cut off (the page was closed or
// reloaded during the write).
EMSCRIPTEN_KEEPALIVE int zo_page_start() {
  return Run([] {
    Show("serials", std::string(kSerialNumber1) + "\n" + kSerialNumber2);
    const zo::BackupStore store = zo::UserBackupStore();
    std::ifstream log(store.AuditLogPath());
    std::string line;
    std::optional<zo::AuditEntry> open;
    while (std::getline(log, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::optional<zo::AuditEntry> entry = zo::ParseAuditLine(line);
      if (!entry || entry->record.session.empty()) continue;
      if (entry->record.outcome == zo::Outcome::kWriting) {
        open = std::move(entry);
      } else if (open && entry->record.session == open->record.session) {
        open.reset();
      }
    }
    if (!open) return;
    const zo::AuditRecord& r = open->record;
    Show("last-visit",
         "The last " + r.command + " on this page, at " + open->time + ", was cut off: the page " +
             "was closed or reloaded during the write, so the instrument " + r.serial +
             " may be partly written." +
             (r.backup ? " Its board data from before is saved in the backup " + *r.backup +
                             ": choose the instrument and use Undo last apply."
                       : std::string(" No backup was saved before it.")));
  });
}

}  // extern "C"
