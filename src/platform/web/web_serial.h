// The D2XX interface over Web Serial: one device, the port the user chose on the page. The page's
// script keeps the port (Module.zoSerial, web_serial.js); the core's blocking calls wait for its
// promises through asyncify.
#pragma once

#include <string>

#include "d2xx_api.h"
#include "platform.h"

namespace plat::web {

// Where the page's program "lies" in emscripten's file system: its folder holds Tolvane.conf.
inline constexpr const char* kPageProgramPath = "/zoconfig/ZOConfig";
// The user's state folder, inside the folder web_storage.js keeps in IndexedDB.
inline constexpr const char* kStateFolder = "/persistent/state";

// The backend's functions: listing, open, read, write, purge, close of the chosen port.
const D2xxFunctions& WebSerialFunctions();
// The serial number the chosen port answers to, as the user read it on the instrument's label
// ("" for any): Web Serial tells none.
void SetPortSerial(const std::string& serial);
// Closes the port if the backend has it open.
void CloseWebSerialPort();
// Why the last open failed, in words for the user: the port held by another program, no
// permission. Empty after a successful open or when no port was chosen.
OpenProblem LastOpenProblem();

}  // namespace plat::web
