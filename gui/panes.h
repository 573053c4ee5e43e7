// panes.h - the five panes of the main window below the toolbar.
//
// Each pane is created once by its function (parent, rectangle) and later
// calls return the same window. A pane learns that it became visible or
// hidden through a queued call of its slot paneShown(bool); container panes
// pass it on to their current page. The panes' contents come with their
// own modules; until then a pane is an empty window of its class.
#pragma once

#include <QRect>
#include <cstdint>
#include <QTreeWidget>
#include <QWidget>
#include <vector>

class GuiPane : public QWidget {
  Q_OBJECT

 public:
  GuiPane(QWidget* parent, const char* className, const QRect& rect);

 public slots:
  virtual void paneShown(bool shown);

 signals:
  void shownChanged(bool shown);

 protected:
  void paintEvent(QPaintEvent* e) override;
  // The wheel turned over the pane goes on to its list (or current page).
  void wheelEvent(QWheelEvent* e) override;
  void setWheelTarget(QWidget* target) { wheelTarget_ = target; }

 private:
  QWidget* wheelTarget_ = nullptr;
};

// The report list of the panes: control id, control font, no tree, no
// sorting header; an empty list shows emptyText centred at its top.
class GuiReportList : public QTreeWidget {
 public:
  GuiReportList(QWidget* parent, int id, const QRect& rect, const QStringList& headers, const QString& emptyText = {});

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString emptyText_;
};

// The rows of the system overview's modules page, in their order: the
// suite's programs in programFolder whose version note reads, the scanned
// adapters (kinds 6 down to 1) and dialog modules also without one, then
// the libraries that load, with the version they report.
struct GuiModuleRow {
  QString name;
  QString product;
  QString file;
  QString copyright;
};
std::vector<GuiModuleRow> GuiModuleRows(const char* programFolder);

QWidget* GuiCreateStatusPane(QWidget* parent, const QRect& rect);   // "zuva_stat_server"
QWidget* GuiCreateDialogsPane(QWidget* parent, const QRect& rect);  // "zuva_stat_dialog"
QWidget* GuiCreateConfigPane(QWidget* parent, const QRect& rect);   // "zuva_config_dialog"
QWidget* GuiCreateRulesPane(QWidget* parent, const QRect& rect);    // "zuva_rules_dialog"
// The clock the rules pane schedules its saves by (tests); null: TimeNow.
void GuiRulesSetClock(int32_t (*now)());
QWidget* GuiCreateInfoPane(QWidget* parent, const QRect& rect);     // "zuva_info_dialog"
