// watchwindow.h - the control window of the watchdog: the state of the
// service and three buttons that install, start and stop it.
//
// Every 5000 ms and after every button the service is queried: the status
// reads "Service nicht installiert", "Service nicht aktiv" or "Service
// aktiv", and only the button that fits the state is enabled. When the
// query itself fails an error box is shown and the window closes.
#pragma once

class QWidget;

// The window, made and shown; the caller runs the event loop. Owned by the
// caller (deleted on close).
QWidget* WatchControlWindowCreate();
// Runs the window in a Qt application of its own until it is closed; the
// program's exit status.
int WatchControlWindowRun(int argc, char** argv);
