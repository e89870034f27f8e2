// The documented exit codes: the "worst wins" rule of --all and the help text, from the one table
// in cli.h.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// ---- Exit codes ---------------------------------------------------------------------------------

namespace {

struct ExitCodeRow {
  int code;
  int severity;
  const char* help;
};

constexpr std::array kExitCodes = {
#define ZO_CLI_EXIT_ROW(name, code, severity, help) ExitCodeRow{code, severity, help},
    ZO_CLI_EXIT_CODES(ZO_CLI_EXIT_ROW)
#undef ZO_CLI_EXIT_ROW
};

int Severity(int code) {
  for (const ExitCodeRow& row : kExitCodes) {
    if (row.code == code) return row.severity;
  }
  return static_cast<int>(kExitCodes.size());  // unknown: the worst of all
}

}  // namespace

int WorseExit(int a, int b) { return Severity(a) >= Severity(b) ? a : b; }

std::vector<int> ExitCodesWorstFirst() {
  std::vector<ExitCodeRow> rows(kExitCodes.begin(), kExitCodes.end());
  std::sort(rows.begin(), rows.end(),
            [](const ExitCodeRow& a, const ExitCodeRow& b) { return a.severity > b.severity; });
  std::vector<int> codes;
  codes.reserve(rows.size());
  for (const ExitCodeRow& row : rows) codes.push_back(row.code);
  return codes;
}

std::string ExitCodeHelp() {
  std::string text = "Exit codes:";
  for (const ExitCodeRow& row : kExitCodes) {
    text += (row.code == kExitOk ? " " : ", ") + std::to_string(row.code) + " " + row.help;
  }
  return text + ".";
}

}  // namespace cli
