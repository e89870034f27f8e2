// Calling convention of the D2XX library's exported functions on POSIX systems.
#pragma once
#define ZO_D2XX_CALL
