// infopanes.cpp - the system overview: a tab container whose page
// "Verbundene Clients" shows the DMTP service's published client list and
// whose page "Modulübersicht" the versions of the suite's programs, its
// plug-ins and the libraries it uses.
#include <dlfcn.h>
#include <link.h>

#include <QHeaderView>
#include <QPainter>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>

#include "common/files.h"
#include "common/gui/ctl.h"
#include "common/shm.h"
#include "gui/panelogic.h"
#include "gui/panes.h"
#include "net/dmtp_request.h"
#include "server/plugins.h"

namespace {

// The published list: u32 count, u32 change counter, then the records.
enum : uint32_t { kClientRecords = 2048, kClientListSize = 8 + sizeof(DmtpClientRecord) * kClientRecords };
// The sum is 8 bytes of header plus 2048 records of 264 bytes. The section is read by raw layout,
// so a record that changes size must stop the build here.
static_assert(kClientListSize == 540680);

const char* const kClientHeaders[] = {"IP-Adresse", "Benutzer", "Client", "Letzte Anfrage", "Letzter Status"};
// One sample for each of the first four columns, which get their starting width from it; the fifth
// column has none because it takes the space left over.
const char* const kClientSamples[] = {"222.222.222.222", "ABCDEFGHIJKLMNOP", "ZUVA-Client/9.9.9.999",
                                      "22.12.2022 23:23:23"};
enum : int { kClientColumns = 5 };

// Polls the shared client list once a second and rebuilds its rows only while the page is visible
// and the list's change counter has moved.
class ClientsPage : public GuiPane {
 public:
  ClientsPage(QWidget* parent, const QRect& rect);
  ~ClientsPage() override { ShmClose(&section_); }
  // Only the flag changes here, so a page that becomes visible is brought up to date by the next
  // timer tick, up to a second later.
  void paneShown(bool shown) override {
    visible_ = shown;
    GuiPane::paneShown(shown);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { list_->setGeometry(10, 10, width() - 20, height() - 20); }

 private:
  void Refresh();

  GuiReportList* list_;
  // The view stays null until an open succeeds; Refresh tries again on its ticks until then.
  ShmSection section_ = {};
  bool visible_ = false;
  // Starting at 0 means that a list whose counter is still 0 counts as already shown and is not
  // read.
  uint32_t shown_ = 0;  // change counter last shown
  QTimer timer_{this};
};

ClientsPage::ClientsPage(QWidget* parent, const QRect& rect) : GuiPane(parent, "client_info_window_class", rect) {
  QStringList headers;
  for (const char* h : kClientHeaders) headers << QString::fromUtf8(h);
  list_ = new GuiReportList(this, 2, QRect(10, 10, rect.width() - 20, rect.height() - 20), headers,
                            QStringLiteral("Keine verbundenen Clients oder Dialogsteuerung nicht aktiv"));
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  setWheelTarget(list_);
  const QFontMetrics metrics(CtlFont());
  int used = 0;
  for (int c = 0; c < kClientColumns - 1; c++) {
    list_->setColumnWidth(c, metrics.horizontalAdvance(kClientSamples[c]) + 16);
    used += list_->columnWidth(c);
  }
  list_->setColumnWidth(kClientColumns - 1, std::max(0, list_->viewport()->width() - used));
  // The result may be ignored: when the section does not exist yet, Refresh repeats the open.
  ShmOpen(&section_, "dmtpSharedClientList", kClientListSize);
  timer_.setObjectName("clientsTimer");
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_.start(1000);
}

// Runs on the timer. It leaves early when the page is hidden, the section cannot be opened or the
// counter is unchanged, so the usual tick costs one atomic read.
void ClientsPage::Refresh() {
  if (!visible_) return;
  if (!section_.view && !ShmOpen(&section_, "dmtpSharedClientList", kClientListSize)) {
    list_->clear();
    return;
  }
  // The service rewrites the list while we read it: the count is bounded
  // by the section, every text by its field.
  auto* words = static_cast<uint32_t*>(section_.view);
  // The counter is read before the count and the records. If it moves while the rows are being
  // built, the next tick sees a difference from shown_ and reads the list again.
  const uint32_t counter = std::atomic_ref<uint32_t>(words[1]).load();
  if (counter == shown_) return;
  shown_ = counter;
  // A count of 5000 would be cut to 2048, which keeps the loop below inside the mapped section.
  const uint32_t count = std::min<uint32_t>(std::atomic_ref<uint32_t>(words[0]).load(), kClientRecords);
  const auto* records = reinterpret_cast<const DmtpClientRecord*>(words + 2);
  // Painting is held back until the rows and the column widths are both in place, which avoids
  // flicker.
  list_->setUpdatesEnabled(false);
  list_->clear();
  const QFontMetrics metrics(list_->font());
  int widths[kClientColumns];
  // The widths start from the header texts, so a short or empty list still leaves room for the
  // titles of the first four columns.
  for (int c = 0; c < kClientColumns; c++) widths[c] = metrics.horizontalAdvance(list_->headerItem()->text(c)) + 16;
  QList<QTreeWidgetItem*> rows;
  for (uint32_t r = 0; r < count; r++) {
    // The row is built from a local copy, so all its cells come from the same bytes even if the
    // service writes to the record afterwards.
    const DmtpClientRecord record = records[r];
    const auto cells = GuiClientCells(record);
    auto* item = new QTreeWidgetItem;
    for (int c = 0; c < kClientColumns; c++) {
      item->setText(c, cells[c]);
      widths[c] = std::max(widths[c], metrics.horizontalAdvance(cells[c]) + 16);
    }
    rows << item;
  }
  // The list takes ownership of the items; the next clear() deletes them.
  list_->addTopLevelItems(rows);
  int used = 0;
  for (int c = 0; c < kClientColumns - 1; c++) {
    list_->setColumnWidth(c, widths[c]);
    used += widths[c];
  }
  // The last column takes what is left: with a viewport of 760 and 600 used it gets 160, and with
  // 800 used it gets 0 instead of a negative width.
  list_->setColumnWidth(kClientColumns - 1, std::max(0, list_->viewport()->width() - used));
  list_->setUpdatesEnabled(true);
}

const char kSuiteCopyright[] = "Copyright (C) OSKAVEL GmbH";

// The libraries the suite uses, each asked for the version it was built as
// (the package may have been updated since the suite was).
struct Library {
  const char* name;
  const char* soname;
  const char* call;  // returns the version text; none: the file name tells
  const char* copyright;
};
const Library kLibraries[] = {
    {"zlib", "libz.so.1", "zlibVersion", "Copyright (C) Jean-loup Gailly and Mark Adler"},
    {"libtiff", "libtiff.so.6", "TIFFGetVersion", "Copyright (C) Sam Leffler, Silicon Graphics, Inc."},
    {"libpng", "libpng16.so.16", "png_get_libpng_ver", "Copyright (C) the PNG Reference Library Authors"},
    {"libjpeg", "libjpeg.so.62", nullptr, "Copyright (C) the Independent JPEG Group, libjpeg-turbo Project"},
    {"libssl", "libssl.so.3", "OpenSSL_version", "Copyright (C) The OpenSSL Project Authors"},
    {"libcrypto", "libcrypto.so.3", "OpenSSL_version", "Copyright (C) The OpenSSL Project Authors"},
};

// The version a library reports; empty when it does not load. The library
// stays loaded (it may have registered exit handlers).
QString LibraryVersion(const Library& lib) {
  // RTLD_NOW makes a library with unresolved symbols fail here instead of at the call, and
  // RTLD_LOCAL keeps its symbols from being used to resolve those of libraries loaded later.
  void* handle = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return {};
  if (!lib.call) {
    // The loader's path usually ends in the soname, which is a link. Resolving it gives the real
    // file, for instance libjpeg.so.62.3.0 behind libjpeg.so.62, whose name carries the longer
    // version.
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    char real[ZUVA_MAX_PATH];
    return GuiLibraryVersion(realpath(map->l_name, real) ? real : map->l_name);
  }
  // png_get_libpng_ver takes a context and OpenSSL_version a selector:
  // both read a null/0 as "the library itself" and "its version".
  using Call = const char* (*)(const void*);
  auto call = reinterpret_cast<Call>(dlsym(handle, lib.call));
  // A library without the named function gives an empty text, and GuiModuleRows then leaves it out
  // just like one that does not load.
  return call ? GuiLibraryVersion(call(nullptr)) : QString();
}

// The four parts start at 0, so any part the call does not fill is formatted as 0.
GuiModuleRow VersionRow(const QString& name, const char* path) {
  uint32_t fileHigh = 0, fileLow = 0, productHigh = 0, productLow = 0;
  SysFileVersionParts(path, &fileHigh, &fileLow, &productHigh, &productLow);
  return {name, GuiVersionText(productHigh, productLow), GuiVersionText(fileHigh, fileLow),
          QString::fromLatin1(kSuiteCopyright)};
}

}  // namespace

// Collects the rows in display order: programs, adapters, dialog modules, libraries. The folder is
// joined to the file name without a separator, so it must end in a slash. The adapter rows come
// from the scan that GuiStartup runs before it creates the panes.
std::vector<GuiModuleRow> GuiModuleRows(const char* programFolder) {
  std::vector<GuiModuleRow> rows;
  const char* const programs[][2] = {{"ZUVA-Server", "zuva"}, {"ZUVA-GUI", "zuvagui"}, {"ZUVA-Watch", "zuvawatch"}};
  for (const auto& p : programs) {
    const std::string path = std::string(programFolder) + p[1];
    // A program whose file version cannot be read, for instance because it is not installed, gets
    // no row.
    if (SysFileVersion(path.c_str(), nullptr, nullptr))
      rows.push_back(VersionRow(QString::fromLatin1(p[0]), path.c_str()));
  }
  // The adapter kinds run from 6 down to 1, and within a kind the rows keep the order of the scan.
  for (int kind = 6; kind >= 1; kind--)
    for (int i = 0; i < AdapterScanCount(kind); i++)
      rows.push_back(VersionRow(QString::fromLatin1(AdapterScanName(kind, i)), AdapterScanPath(kind, i)));
  for (int i = 0; i < AdapterScanCount(PLUGIN_KIND_MODULE); i++)
    rows.push_back(VersionRow(QStringLiteral("Dialog '%1'").arg(QString::fromLatin1(AdapterScanName(0, i))),
                              AdapterScanPath(PLUGIN_KIND_MODULE, i)));
  for (const Library& lib : kLibraries) {
    const QString version = LibraryVersion(lib);
    // A library reports one version only, so it goes into the product column and the file column
    // stays empty.
    if (!version.isEmpty())
      rows.push_back({QString::fromLatin1(lib.name), version, {}, QString::fromLatin1(lib.copyright)});
  }
  return rows;
}

namespace {

// Filled once, in the constructor. Programs or plug-ins replaced while the GUI runs keep their old
// row until the pane is built again.
class ModulesPage : public GuiPane {
 public:
  ModulesPage(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_info_modules_dialog", rect) {
    const char* const headers[] = {"Modul", "Produktversion", "Dateiversion", "Copyright"};
    const char* const samples[] = {"ZUVA Dialogmanager", "Produktversion", "Produktversion", "Copyright"};
    QStringList labels;
    for (const char* h : headers) labels << QString::fromLatin1(h);
    list_ = new GuiReportList(this, 2, QRect(10, 10, rect.width() - 20, rect.height() - 20), labels);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    setWheelTarget(list_);
    const QFontMetrics metrics(CtlFont());
    int widths[4];
    // The samples give the smallest width of each column; the loop over the rows can only widen
    // it.
    for (int c = 0; c < 4; c++) widths[c] = metrics.horizontalAdvance(QString::fromLatin1(samples[c])) + 16;
    QList<QTreeWidgetItem*> items;
    for (const GuiModuleRow& row : GuiModuleRows(SysProgramFolder())) {
      auto* item = new QTreeWidgetItem;
      const QString cells[4] = {row.name, row.product, row.file, row.copyright};
      for (int c = 0; c < 4; c++) {
        item->setText(c, cells[c]);
        widths[c] = std::max(widths[c], metrics.horizontalAdvance(cells[c]) + 16);
      }
      items << item;
    }
    list_->addTopLevelItems(items);
    for (int c = 0; c < 4; c++) list_->setColumnWidth(c, widths[c]);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { list_->setGeometry(10, 10, width() - 20, height() - 20); }

 private:
  GuiReportList* list_;
};

// Holds the two pages and passes the pane's own visibility on to them, so that the client list is
// polled only while its tab is in front.
class InfoPane : public GuiPane {
 public:
  InfoPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_info_dialog", rect) {
    tabs_ = new QTabWidget(this);
    tabs_->setProperty("ctlId", 10);
    tabs_->setFont(CtlFont());
    tabs_->setGeometry(5, 0, rect.width() - 10, rect.height() - 5);
    clients_ = new ClientsPage(tabs_, QRect(0, 0, rect.width() - 10, rect.height() - 30));
    tabs_->addTab(clients_, QString::fromUtf8("Verbundene Clients"));
    tabs_->addTab(new ModulesPage(tabs_, clients_->geometry()), QString::fromUtf8("Modulübersicht"));
    // Connected after both tabs are added, because adding the first tab already emits
    // currentChanged. A tab change while the pane is hidden passes false to both pages.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int) { Pass(shown_); });
  }
  void paneShown(bool shown) override {
    shown_ = shown;
    Pass(shown);
    GuiPane::paneShown(shown);
  }

 private:
  // Only the current page of a shown pane counts as visible.
  void Pass(bool shown) {
    // The pages left behind are told false and the current one is told the pane's state. The cast
    // relies on every tab being a GuiPane.
    for (int t = 0; t < tabs_->count(); t++) {
      auto* page = static_cast<GuiPane*>(tabs_->widget(t));
      page->paneShown(shown && t == tabs_->currentIndex());
    }
    // The wheel goes to the current page, which has named its own list as target.
    setWheelTarget(tabs_->currentWidget());
  }

  QTabWidget* tabs_;
  ClientsPage* clients_;
  bool shown_ = false;
};

}  // namespace

QWidget* GuiCreateInfoPane(QWidget* parent, const QRect& rect) {
  // One pane exists at a time: while it lives, further calls return it and ignore their arguments.
  // The pointer clears itself when the main window deletes the pane, so a new main window gets a
  // new one.
  static QPointer<QWidget> pane;
  if (!pane) pane = new InfoPane(parent, rect);
  return pane;
}
