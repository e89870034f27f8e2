// Calling convention of the D2XX library's exported functions on Windows.
#pragma once
#define ZO_D2XX_CALL __stdcall
