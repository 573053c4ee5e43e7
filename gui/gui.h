// gui.h - the administration GUI `zuvagui`: start-up, single instance, the
// main window with its toolbar and panes, and the server-control commands.
//
// The GUI never talks to the server over the network: it finds the
// server's entry in the process-info table ("zuva", placeholders too),
// reads state and counters from it and commands it through
// ProcInfoRequest. Everything here runs on the GUI thread; a request runs
// on a worker while the disabled main window keeps repainting in a local
// event loop, and the request's boxes come back onto the GUI thread.
//
// A run of the program: GuiWinMain = QApplication + GuiStartup + event
// loop + GuiShutdown. Tests run GuiStartup/GuiShutdown inside their own
// QApplication; all main-window state lives from one to the other.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "audio/moduleconfig.h"

class QWidget;
class QToolButton;

// Command ids of the main window.
enum : int {
  GUI_CMD_START_DIALOGS = 910,
  GUI_CMD_STOP_DIALOGS = 911,
  GUI_CMD_CLOSE = 912,
  GUI_CMD_CONFIG = 913,
  GUI_CMD_DIALOGS = 916,
  GUI_CMD_RULES = 919,
  GUI_CMD_INFO = 921,
  GUI_CMD_SERVER = 930,
  GUI_CMD_START_SERVER = 931,
  GUI_CMD_STOP_SERVER = 932,
  // the toolbar's context menu (the window manager's menu cannot be extended)
  GUI_SYS_EXTENDED = 1001,
  GUI_SYS_SNAPSHOT = 1002,
};

// One entry of the toolbar table; the draw flags change at run time.
struct ToolbarButton {
  int icon;      // resource number; a separator's width in pixels
  int altIcon;   // 0: none
  int command;   // 0: separator
  const char* text;
  const char* toolTip;
  uint32_t drawFlags;  // bit 0 framed when current or hot, bit 1 alternate icon
  QToolButton* button;
};
enum : int { GUI_TOOLBAR_ENTRIES = 11 };
ToolbarButton* GuiToolbarTable();

int GuiWinMain(int argc, char** argv);
// Start steps up to the shown main window (args without the program
// name). 1: run the event loop; 0: end with 0 (a box was shown, or another
// instance was asked to come forward).
int GuiStartup(const QStringList& args);
// After the event loop: clears the server entry's window field, closes the
// table, logs "application stopped".
void GuiShutdown();

// The switches of the command line (extended mode "/e", "-e"; log lines
// for the others).
void GuiParseSwitches(const QStringList& args);

// The single-instance rule: 1 when this is the first instance (the lock
// is then held until GuiShutdown); 0 after the running one was asked to
// restore and raise its window.
int GuiClaimInstance();

int GuiCreateMainWindow(int show);
QWidget* GuiGetMainWindow();
void GuiRepaint();
void GuiUpdateToolbar();
void GuiUpdateTitle();
// Finds or forgets the server's entry (also every 200 ms).
void GuiLookupServer();
void ChangeClient(int id, QWidget* pane);
// The pane shown now and its command id (-1 before the first).
QWidget* GuiCurrentPane();
int GuiCurrentPaneId();

// Runs a command of the toolbar or of the toolbar's context menu.
void GuiCommand(int id);
void GuiSysCommand(int id);

// Hands the server a command on a worker while the main window, disabled,
// keeps repainting; the result of ProcInfoRequest.
int GuiRequest(uint32_t code);

// Modal boxes on nested event loops. buffer holds the prompt on entry and
// the typed text (Latin-1, at most size - 1 bytes) on return.
int GuiTextInputBox(QWidget* owner, const char* caption, char* buffer, size_t size);
int GuiAskShutdownReason(QWidget* owner);

// An adapter's own settings (audio/moduleconfig.h). GuiConfigureModule
// loads the library (it stays loaded) and answers 1 when its
// GetConfigInfo yields a table; with a title it then opens the form.
// GuiModuleConfigDialog runs the form; 1 after "OK", which writes every
// field to the profile; "Abbrechen" and closing write nothing.
int GuiConfigureModule(const char* path, const char* title);
int GuiModuleConfigDialog(QWidget* owner, const char* title, const ModuleConfigField* table, int count);
