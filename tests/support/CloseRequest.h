#pragma once
// Asks a top-level window to close, as a window manager's close box does: the client message
// WM_DELETE_WINDOW, sent on the process's DISPLAY. There is no window manager on the test
// servers to send it. Any one thread.

// False when the display cannot be opened or the message not sent.
bool RequestWindowClose(unsigned long window);
