// What the programs' windows share on Windows: the notification area's restart message,
// the popup menu of a notification icon and bringing the main window forward.
#pragma once

#include <windows.h>

namespace velora {

// The message Explorer broadcasts when its taskbar (re)starts, allowed through `window`'s
// filter: the programs run elevated and Explorer does not, and a registered message from
// a process of lower integrity is dropped otherwise. 0 when it cannot be registered.
UINT AllowTaskbarCreated(HWND window);

// Lets a process of lower integrity (a second launch of the program that is not
// elevated) post `message` to `window`.
void AllowMessageFromAnyProcess(HWND window, UINT message);

// Shows `menu` at the cursor for a notification icon of `window` and answers the chosen
// command (0: none).
UINT TrackNotificationMenu(HWND window, HMENU menu);

// Shows `window`, restoring it when minimised, and brings it to the foreground.
void BringWindowForward(HWND window);

// A second launch: hands this process's right to set the foreground window to the
// process of `window` (which then shows itself) and posts it `message`.
void AskFirstInstanceToShow(HWND window, UINT message);

}  // namespace velora
