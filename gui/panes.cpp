// panes.cpp - the panes of the main window (see panes.h).
#include "gui/panes.h"

#include <QHeaderView>
#include <QPainter>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QPointer>
#include <QWheelEvent>

#include "common/gui/ctl.h"

// Provides the common window and list the panes are built from. A pane starts hidden, passes
// visibility changes on as a signal and hands wheel events to a target set by its subclass. The
// list adds a text for the empty state, and Once keeps a single pane per slot number.
GuiPane::GuiPane(QWidget* parent, const char* className, const QRect& rect) : QWidget(parent) {
  setObjectName(className);
  setGeometry(rect);
  hide();
}

void GuiPane::paneShown(bool shown) { emit shownChanged(shown); }

void GuiPane::paintEvent(QPaintEvent*) { CtlPaintBackground(this, 1); }

void GuiPane::wheelEvent(QWheelEvent* e) {
  // An ignored wheel event goes on to the parent widget.
  if (!wheelTarget_) return e->ignore();
  // a list takes the wheel through its viewport
  auto* area = qobject_cast<QAbstractScrollArea*>(wheelTarget_);
  QCoreApplication::sendEvent(area ? area->viewport() : wheelTarget_, e);
}

GuiReportList::GuiReportList(QWidget* parent, int id, const QRect& rect, const QStringList& headers,
                             const QString& emptyText)
    : QTreeWidget(parent), emptyText_(emptyText) {
  setProperty("ctlId", id);
  setGeometry(rect);
  setFont(CtlFont());
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHeaderLabels(headers);
  header()->setSectionsClickable(false);
  header()->setStretchLastSection(false);
}

void GuiReportList::paintEvent(QPaintEvent* e) {
  QTreeWidget::paintEvent(e);
  if (topLevelItemCount() || emptyText_.isEmpty()) return;
  // In a scroll area the paint event belongs to the viewport, so the painter must open there and
  // not on the list itself.
  QPainter p(viewport());
  p.setFont(font());
  p.drawText(viewport()->rect().adjusted(0, 8, 0, 0), Qt::AlignHCenter | Qt::AlignTop, emptyText_);
}

namespace {

// One pane per creator, made at its first call.
template <int Slot>
QWidget* Once(QWidget* parent, const char* className, const QRect& rect) {
  // Each Slot value has its own pointer, which turns null when the pane is destroyed, so the next
  // call makes a new one. While the pane lives, later arguments are ignored.
  static QPointer<QWidget> pane;
  if (!pane) pane = new GuiPane(parent, className, rect);
  return pane;
}

}  // namespace

