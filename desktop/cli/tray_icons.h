// Resource identifiers of the two tray icons (icons/tray_connected.ico and
// icons/tray_disconnected.ico), built into the Windows program by corvel.rc.
#pragma once

#define CORVEL_ICON_CONNECTED 101
#define CORVEL_ICON_NOT_CONNECTED 102
