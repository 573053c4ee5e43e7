// waitwindow.h - the animated wait window shown while a long step runs.
//
// Widgets live on the GUI thread only: WaitWindowShow builds the window
// there (from another thread through a blocking queued call) and returns a
// handle, not the widget. While it is shown, the caller's long step runs on
// a worker, or the caller pumps events (CtlPumpMessages), so the animation
// (frames 500-509 every 200 ms, one counter per process) keeps moving.
// A handle stays safe after the user cancelled: WaitWindowExists then says
// 0 and WaitWindowClose does nothing.
#pragma once

class QWidget;

typedef int WaitWindow;  // 0: none

// caption and text are UTF-8 (or Latin-1 when not valid UTF-8); cancel adds
// the button "Abbrechen" (id 2), which closes the window.
WaitWindow WaitWindowShow(const char* caption, const char* text, int cancel);
void WaitWindowClose(WaitWindow handle);
int WaitWindowExists(WaitWindow handle);
// The window itself while it exists (GUI thread only; for tests and
// screenshots), else null.
QWidget* WaitWindowWidget(WaitWindow handle);
