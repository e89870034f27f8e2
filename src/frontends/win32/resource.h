// Resource and control identifiers of the Windows program.
#pragma once

#define IDI_PROGRAM 1
#define IDB_APPLY_GLYPH 101

#define IDC_APPLY 1001
#define IDC_PLAIN_TEXT 1002

// The items added to the window's system menu. Below 0xF000, where the system's own commands
// begin, and multiples of 16: WM_SYSCOMMAND keeps its low four bits for the system.
#define IDM_UNDO_LAST_APPLY 0x0010
#define IDM_OPEN_BACKUP_FOLDER 0x0020
#define IDM_OPENED_INSTRUMENT 0x0030
