// What several commands share that is not an instrument's session: small texts and JSON pieces
// of the board data, and the configuration file's flags.
#include <cstdio>
#include <exception>
#include <string>

#include "device_runs.h"
#include "files/conf_file.h"
#include "platform.h"

namespace cli {

// ---- Text helpers -------------------------------------------------------------------------------

std::string Hex2(unsigned v) {
  char text[8];
  static_cast<void>(std::snprintf(text, sizeof text, "%02x", v & 0xFF));
  return text;
}

std::string YesNo(bool v) { return v ? "yes" : "no"; }

Json FlagsJson(const ConfFlags& f) {
  return Json{{"flag1", f.flag1}, {"flag2", f.flag2}, {"flag3", f.flag3}, {"flag4", f.flag4}};
}

Json PieceJson(const zo::PieceSet& pieces) {
  Json list = Json::array();
  for (const int p : zo::PieceList(pieces)) list.push_back(p);
  return list;
}

std::string PieceText(const zo::PieceSet& pieces) { return zo::PieceText(pieces, "-"); }

// ---- The configuration file ---------------------------------------------------------------------

std::string ConfPath(const Options& options) {
  if (!options.confFile.empty()) return options.confFile;
  return ExeFolderOf(plat::ExecutablePath(), plat::PathSeparator()) + kConfFileName;
}

bool LoadFlags(const Options& options, Output& out, ConfFlags& flags) {
  const std::string path = ConfPath(options);
  out.document["configuration_file"] = path;
  if (!plat::FileExists(path)) {
    // Something else of that name (a folder, a pipe, a link to nothing) is named for what it is.
    try {
      plat::SharedReadFile named(path);
    } catch (const std::exception& e) {
      if (plat::NameExists(path)) {
        Output::Error(std::string("configuration file: ") + e.what());
        out.document["outcome"] = "configuration_file_unreadable";
        return false;
      }
    }
    Output::Error(std::string("configuration file not found: ") + path);
    out.document["outcome"] = "configuration_file_missing";
    return false;
  }
  std::string decoded;
  try {
    decoded = DecodeConfFile(path);
  } catch (const std::exception& e) {
    Output::Error(e.what());
    out.document["outcome"] = "configuration_file_unreadable";
    return false;
  }
  // A file that gives no four flags is no configuration: writing "all off" from it would be a
  // guess.
  if (const std::string problem = ConfProblem(decoded); !problem.empty()) {
    if (!options.force) {
      Output::Error("configuration file " + path + ": " + problem +
                    "; nothing written (--force takes it as it decodes)");
      out.document["outcome"] = "configuration_file_invalid";
      out.document["message"] = problem;
      return false;
    }
    Output::Error("warning: configuration file " + path + ": " + problem +
                  "; taken as it decodes (--force)");
    out.document["configuration_warning"] = problem;
  }
  flags = ConfFlagsOf(decoded);
  out.document["wanted_flags"] = FlagsJson(flags);
  return true;
}

}  // namespace cli
