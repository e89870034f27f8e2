// Resource and control identifiers of the Windows program.
#pragma once

#define IDI_PROGRAM 1
#define IDB_APPLY_GLYPH 101

#define IDC_APPLY 1001
#define IDC_PLAIN_TEXT 1002
