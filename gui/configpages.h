// configpages.h - the configuration pane: a tab container whose pages
// "E-Mail", "Webserver", "Active Directory" and (extended mode) "Erweitert"
// write their profile keys the moment a control changes, and on leaving a
// page after a change that needs it ask the server to restart the service.
#pragma once

#include <QString>
#include <functional>

// Opens the web test's address; by default QDesktopServices::openUrl (the
// desktop's browser through xdg-open). Tests put their own in; an empty
// function restores the default.
using GuiUrlLauncher = std::function<void(const QString& url)>;
void GuiConfigSetUrlLauncher(GuiUrlLauncher launcher);
