// Where a command's results go: lines for people on stdout, errors on stderr with the program's
// name in front, and the audit log of --log. Sessions on several threads write whole lines.
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "cli.h"
#include "files/json_text.h"
#include "instrument/output_lock.h"
#include "platform.h"
#include "terminal_text.h"

namespace cli {

const char* const kProgramName = "zoconfig-cli";
const char* const kProgramVersion = ZO_VERSION;
const char* const kProgramCommit = ZO_COMMIT;

// Sessions on several threads (--all) write whole lines, one at a time.
void Output::Say(const std::string& line) const {
  if (options_.json) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cout << TerminalText(line) << '\n';
}

void Output::Error(const std::string& text) {
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  std::cerr << kProgramName << ": " << TerminalText(text) << '\n';
}

void Output::Log(const Json& entry) const {
  if (options_.logFile.empty()) return;
  const std::lock_guard<std::mutex> guard(SharedOutputLock());
  try {
    plat::AppendLineToFile(options_.logFile, zo::JsonText(entry, -1, true));
  } catch (const std::exception& e) {
    std::cerr << kProgramName << ": cannot write the log: " << TerminalText(e.what()) << '\n';
  }
}

}  // namespace cli
