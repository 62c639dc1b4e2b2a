/*
 * Shows the records of the client or server map as a tree and keeps it current. The derived
 * constructor calls refresh, which empties the tree, lets the virtual fillTree add one addEntry
 * per record, sorts the top level and opens items again from m_expansion; then it starts the
 * worker thread. A change travels from the named event through the worker to onChange as a queued
 * call, then through the timer back to refresh. stopAutoUpdate ends that path and may run twice,
 * from done and from the destructor.
 */
#include "central/info/oxtrel/ketterly_info_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <vector>

#include "central/info/ketterly.h"
#include "central/info/ketterly_library.h"
#include "central/info/oxtrel/language.h"
#include "common/brevant_sec_attributes.h"
#include "common/hresult_text.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"

namespace zyl::oxtrel {

namespace {

QString Q(const WCHAR* text) { return QString::fromUtf16(text); }
QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// The sixteen images: small squares in colours of their roles.
QIcon Image(int index) {
  static const QColor kColours[16] = {Qt::darkGreen,   Qt::green,   Qt::darkBlue,   Qt::blue,
                                      Qt::darkGray,    Qt::gray,    Qt::darkCyan,   Qt::cyan,
                                      Qt::darkMagenta, Qt::magenta, Qt::darkYellow, Qt::yellow,
                                      Qt::darkRed,     Qt::red,     Qt::black,      Qt::lightGray};
  QPixmap pixmap(16, 15);
  // The mask keeps any index inside the table, so 16 gives the colour of 0.
  pixmap.fill(kColours[index & 15]);
  return QIcon(pixmap);
}

// The language's format text with one argument (checked when it was loaded).
template <class Arg>
QString Format(int id, Arg argument) {
  // The buffer holds 511 characters and a terminator; longer text is cut. Arg must fit the
  // conversion of the text: a WCHAR pointer for ids 4 and 6, an int for id 5.
  WCHAR text[512];
  _snwprintf(text, 511, COxtrelLanguage::Instance().Text(id).c_str(), argument);
  text[511] = 0;
  return Q(text);
}

QString StateName(uint16_t state) {
  switch (state) {
    case 0:
      return Q(COxtrelLanguage::Instance().Text(3));
    case 1:
      return Q(COxtrelLanguage::Instance().Text(2));
    case 2:
      return Q(COxtrelLanguage::Instance().Text(1));
    default:
      // An unknown state is shown as its number, so it stays visible without a language text.
      return QString::number(state);
  }
}

std::u16string ProcessName(DWORD pid) {
  // A process that has ended or may not be opened gives an empty name, and its line in the tree
  // then starts with the bracketed process id.
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return {};
  WCHAR path[261] = {};
  DWORD size = 261;
  BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!ok) return {};
  // After the call, size is the length of the path. The folder is cut before the extension, so
  // that a dot in a folder name does no harm: "/opt/a.b/tool.exe" becomes "tool.exe" and then
  // "tool".
  std::u16string name(path, size);
  auto slash = name.find_last_of(u"/\\");
  if (slash != std::u16string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind(u'.');
  if (dot != std::u16string::npos) name.resize(dot);
  return name;
}

QString ServiceName(const GUID& guid) {
  WCHAR name[51] = {};
  // A GUID for which no name is found is shown in its GUID form. The array has one zeroed element
  // more than the length passed, so the text stays terminated.
  if (SUCCEEDED(QvEGetStringFromGUID(&guid, name, 50))) return Q(name);
  return Q(zyl::platform::FormatGuid(guid));
}

}  // namespace

// Builds the widgets but does not fill the tree: fillTree is pure virtual here, so the derived
// constructors call refresh themselves. traceName is kept as a pointer and must outlive the
// dialog, as the literals passed by both derived classes do; the event name is copied.
CKetterlyInfoDialog::CKetterlyInfoDialog(const WCHAR* traceName, const WCHAR* changeEvent,
                                         const char* placementSection, bool modeless)
    : m_traceName(traceName), m_eventName(changeEvent), m_modeless(modeless) {
  m_tree = new QTreeWidget(this);
  m_tree->setObjectName("tree");  // control 1000
  m_tree->setHeaderHidden(true);
  m_refresh = new QPushButton(tr("Refresh"), this);
  m_refresh->setObjectName("refresh");  // control 1001
  auto* ok = new QPushButton(tr("OK"), this);
  ok->setObjectName("ok");
  auto* cancel = new QPushButton(tr("Cancel"), this);
  cancel->setObjectName("cancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_refresh);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tree, 1);
  layout->addLayout(buttons);
  connect(m_refresh, &QPushButton::clicked, this, &CKetterlyInfoDialog::refresh);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_tree, &QTreeWidget::itemExpanded, this, &CKetterlyInfoDialog::onExpanded);
  connect(m_tree, &QTreeWidget::itemCollapsed, this, &CKetterlyInfoDialog::onCollapsed);
  // Single shot: one quiet period gives one refresh, and the next change has to start the timer
  // again.
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &CKetterlyInfoDialog::refresh);
  if (m_modeless) setAttribute(Qt::WA_DeleteOnClose);
  // Read once for each dialog, so a changed setting shows only in a dialog made later.
  m_showReferences = zyl::ketterly::ReadShowReferences() != 0;
  QSettings settings("Halvorn", "Ostlin/RPC");
  restoreGeometry(settings.value(QString(placementSection) + "/placement").toByteArray());
  // Kept as a property so that the destructor saves the geometry under the key it was restored
  // from.
  setProperty("placementSection", placementSection);
}

CKetterlyInfoDialog::~CKetterlyInfoDialog() {
  // Needed also when the dialog is destroyed without done: a std::thread that is still joinable
  // would end the program when m_worker is destroyed.
  stopAutoUpdate();
  QSettings settings("Halvorn", "Ostlin/RPC");
  settings.setValue(property("placementSection").toString() + "/placement", saveGeometry());
}

void CKetterlyInfoDialog::startAutoUpdate() {
  zyl::CBrevantSecAttributes attributes;
  // The stop event is manual-reset and stays signalled once set. The change event is auto-reset:
  // the wait that sees it also clears it, so the worker does not spin on one change.
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_changeEvent = CreateEventW(attributes, FALSE, FALSE, m_eventName.c_str());
  if (!m_stopEvent || !m_changeEvent) {
    DWORD error = GetLastError();
    zyl::QvDTraceHelper::logError(
        0x80010000,
        u"%s::AutoUpdateThreadProc - No auto update possible due to error code: %d (0x%x) %ls",
        m_traceName, error, error, zyl::HResultText(HRESULT_FROM_WIN32(error)).c_str());
    stopAutoUpdate();
    return;
  }
  // The worker gets copies of the handles and does not read the members, which the dialog's thread
  // later sets to null.
  HANDLE stop = m_stopEvent, change = m_changeEvent;
  m_worker = std::thread([this, stop, change] {
    // When both events are signalled the wait reports the lower index, so stop comes first and
    // wins over a pending change.
    HANDLE waits[2] = {stop, change};
    for (;;) {
      // No limit: the stop event ends the wait when the dialog closes.
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      // Anything but a change ends the thread, a failed wait included; otherwise a failing wait
      // would loop without pause.
      if (r != WAIT_OBJECT_0 + 1) return;
      // The slot is found by its name at run time, so renaming onChange needs this string changed
      // too. The queued call runs in the dialog's event loop, where the timer may be touched.
      QMetaObject::invokeMethod(this, "onChange", Qt::QueuedConnection);
    }
  });
}

// The order matters: the flag stops onChange calls still in the queue from arming the timer, the
// event wakes the worker, and the handles are closed only after the join, when nothing waits on
// them. A second call finds no thread and null handles and does nothing more.
void CKetterlyInfoDialog::stopAutoUpdate() {
  m_closing = true;
  if (m_stopEvent) SetEvent(m_stopEvent);
  if (m_worker.joinable()) m_worker.join();
  m_timer.stop();
  if (m_changeEvent) CloseHandle(m_changeEvent);
  if (m_stopEvent) CloseHandle(m_stopEvent);
  m_changeEvent = m_stopEvent = nullptr;
}

void CKetterlyInfoDialog::onChange() {
  // Starting a running timer restarts it. Changes at 0, 300 and 600 ms therefore give one refresh
  // at about 1350 ms.
  if (!m_closing) m_timer.start(kRefreshDelayMs);
}

void CKetterlyInfoDialog::done(int result) {
  // The worker must be gone before the base class closes the dialog, because closing a modeless
  // one also deletes it.
  stopAutoUpdate();
  QDialog::done(result);
}

// The memory key of an entry: the first 15 characters of its name, which is also where addEntry
// cuts it. Only one level is climbed, so a service line yields the start of its references line,
// such as "References: 1 (", which is normally no key, and its state is not remembered.
QString CKetterlyInfoDialog::keyOf(QTreeWidgetItem* item) {
  QTreeWidgetItem* top = item;
  if (item->parent()) top = item->parent();
  return top->text(0).left(15);
}

// m_expansion has no key for a closed entry, 1 for an open entry and 2 when its references line is
// open as well. A child line only raises a key that exists, and opening an entry that already has
// one keeps its value.
void CKetterlyInfoDialog::onExpanded(QTreeWidgetItem* item) {
  const QString key = keyOf(item);
  if (item->parent()) {
    if (m_expansion.contains(key)) m_expansion[key] = 2;
  } else if (!m_expansion.contains(key)) {
    m_expansion[key] = 1;
  }
}

void CKetterlyInfoDialog::onCollapsed(QTreeWidgetItem* item) {
  const QString key = keyOf(item);
  // Closing the references line falls back to 1. Closing the entry drops the key, and with it the
  // memory of the references line.
  if (!m_expansion.contains(key)) return;
  if (item->parent())
    m_expansion[key] = 1;
  else
    m_expansion.remove(key);
}

QTreeWidgetItem* CKetterlyInfoDialog::addItem(QTreeWidgetItem* parent, const QString& text,
                                              int image) {
  // The parent item or the tree owns the new item, so clear in refresh deletes the whole set.
  // Pointers to items must not be kept across a refresh.
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
  item->setText(0, text);
  item->setIcon(0, Image(image));
  item->setData(0, kImageRole, image);
  item->setData(0, kSelectedImageRole, image + 1);
  return item;
}

// Works for both record types, which offer the same getters. The order of the children is fixed:
// protocol, state, then references if they are shown.
template <class Record>
void CKetterlyInfoDialog::addEntry(const Record& record, const WCHAR* name, bool withProcesses) {
  uint16_t state = 0;
  record.GetConnectState(nullptr, &state);
  const tagQvEGUIDObject* objects = record.GetGUIDObjectArrayPtr();
  WCHAR protocol[129];
  // Copies 129 characters whatever the length of the text, so the record's field must be at least
  // that large; the last one is overwritten by a terminator.
  std::memcpy(protocol, record.GetProtocol(), sizeof protocol);
  protocol[128] = 0;
  const bool inUse = zyl::ketterly::UsesService(objects, record.GetActiveHostCount(), protocol);
  // State 0 gives 14, state 1 gives 12, and state 2 gives 0 when a service is in use or 10 when
  // none is. An unknown state keeps 12.
  int image = 12;
  if (state == 0) image = 14;
  if (state == 1) image = 12;
  if (state == 2) image = inUse ? 0 : 10;
  WCHAR entryName[16];
  // name must point to at least 16 characters, as all of them are copied. At most 15 are shown,
  // which keeps the text equal to its key in m_expansion.
  std::memcpy(entryName, name, sizeof entryName);
  entryName[15] = 0;
  QTreeWidgetItem* top = addItem(nullptr, Q(entryName), image);
  addItem(top, Format(4, protocol), 8);
  // Held in a variable because utf16 returns a pointer into the string, which has to live until
  // Format has used it.
  const QString stateName = StateName(state);
  addItem(top, Format(6, reinterpret_cast<const WCHAR*>(stateName.utf16())), 6);
  if (!m_showReferences) return;
  WCHAR detail[96];
  // This part is not translated and is appended after formatting, because the references text may
  // hold only its one number.
  _snwprintf(detail, 95, u" (ConnectState:%d, Active Host: %d)", state,
             record.GetActiveHostCount());
  detail[95] = 0;
  QTreeWidgetItem* references =
      addItem(top, Format(5, static_cast<int>(record.GetGUIDObjectsRefCount())) + Q(detail), 4);
  struct Line {
    QString text;
    // The index into objects, kept because sorting the lines loses the slot order and the
    // processes are looked up afterwards.
    int object;
  };
  std::vector<Line> lines;
  for (int i = 0; i < record.GetGUIDObjectMAXCount(); ++i) {
    const tagQvEGUIDObject& o = objects[i];
    // The array is walked to its full capacity; a slot without references is unused and may lie
    // between used ones.
    if (!o.wRefs) continue;
    WCHAR text[256];
    std::u16string serviceName = ServiceName(o.guid).toStdU16String();
    if (withProcesses)
      _snwprintf(text, 255, u"%ls: Ref:%d Connect:%d, Active:%d,", serviceName.c_str(), o.wRefs,
                 o.wConnectState, o.wActiveHost);
    else
      _snwprintf(text, 255, u"%ls: Ref:%d Connectstate:%d", serviceName.c_str(), o.wRefs,
                 o.wConnectState);
    text[255] = 0;
    lines.push_back({Q(text), i});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.text.compare(b.text, Qt::CaseInsensitive) < 0;
  });
  for (const Line& line : lines) {
    QTreeWidgetItem* serviceLine = addItem(references, line.text, 2);
    if (withProcesses) {
      for (const auto& slot : objects[line.object].processes) {
        if (!slot.wRefs) continue;
        WCHAR text[400];
        std::u16string process = ProcessName(slot.dwPID);
        // The id is padded to four digits, so 42 is shown as [0042].
        _snwprintf(text, 399, u"%s[%04d], Ref: %d, Connect: %d, Active: %d", process.c_str(),
                   static_cast<int>(slot.dwPID), slot.wRefs, slot.wConnectState, slot.wActiveHost);
        text[399] = 0;
        addItem(serviceLine, Q(text), 4);
      }
    }
  }
}

// Rebuilds the tree from nothing; both the button and the timer lead here. After closing has begun
// it does nothing.
void CKetterlyInfoDialog::refresh() {
  if (m_closing || !m_refresh) return;
  m_refresh->setEnabled(false);
  m_tree->setUpdatesEnabled(false);
  // Without this, the setExpanded calls below would reach onExpanded and onCollapsed and change
  // the memory that is being applied.
  m_tree->blockSignals(true);
  m_tree->clear();
  fillTree();
  // The top level alone is sorted by name.
  QList<QTreeWidgetItem*> top;
  while (m_tree->topLevelItemCount()) top.append(m_tree->takeTopLevelItem(0));
  // The comparison is case-sensitive, so "Zeta" comes before "alpha". Equal names keep the order
  // in which fillTree added them.
  std::stable_sort(top.begin(), top.end(),
                   [](QTreeWidgetItem* a, QTreeWidgetItem* b) { return a->text(0) < b->text(0); });
  m_tree->addTopLevelItems(top);
  // Expansion is applied again after the move (taking items out closes them).
  for (QTreeWidgetItem* item : top) {
    const QString key = item->text(0).left(15);
    // 0 stands for an entry without a key. Its service lines are opened too, though they stay
    // hidden until the lines above them are open.
    const int memory = m_expansion.value(key, 0);
    // Service lines are open unless the entry's memory says 1.
    for (int i = 0; i < item->childCount(); ++i)
      for (int s = 0; s < item->child(i)->childCount(); ++s)
        item->child(i)->child(s)->setExpanded(memory != 1);
    if (!m_expansion.contains(key)) continue;
    item->setExpanded(true);
    m_tree->scrollToItem(item->child(0));
    for (int i = 0; i < item->childCount(); ++i) {
      QTreeWidgetItem* child = item->child(i);
      if (child->childCount() == 0) continue;  // the references line has children
      child->setExpanded(memory == 2);
    }
  }
  m_tree->blockSignals(false);
  m_tree->setUpdatesEnabled(true);
  m_refresh->setEnabled(true);
  // Counts finished refreshes, including the one made by the constructor.
  ++m_refreshCount;
}

CKetterlyClientDlg::CKetterlyClientDlg(bool modeless)
    : CKetterlyInfoDialog(u"CKetterlyClientDlg", u"Global\\KETTERLY_CLIENTINFOCHANGED_EVENT",
                          "Client", modeless) {
  setObjectName("CKetterlyClientDlg");
  setWindowTitle(tr("Servers used by this computer"));
  // Called here and not in the base constructor, since only now does the virtual call reach this
  // class's fillTree.
  refresh();
  CKetterlyInfoDialog::startAutoUpdate();
}

CKetterlyClientDlg::~CKetterlyClientDlg() = default;

void CKetterlyClientDlg::fillTree() {
  KetterlyCServer* records = nullptr;
  uint16_t count = 0;
  // On failure the tree stays empty and nothing is freed. On success the array belongs to this
  // method until CoTaskMemFree.
  if (FAILED(KetterlyC_GetServerInfoArray(nullptr, &records, &count))) return;
  for (uint16_t i = 0; i < count; ++i) addEntry(records[i], records[i].GetHostName(), true);
  CoTaskMemFree(records);
}

CKetterlyServerDlg::CKetterlyServerDlg(bool modeless)
    : CKetterlyInfoDialog(u"CKetterlyServerDlg", u"Global\\KETTERLY_SERVERINFOCHANGED_EVENT",
                          "Server", modeless) {
  setObjectName("CKetterlyServerDlg");
  setWindowTitle(tr("Clients of this computer's servers"));
  refresh();
  CKetterlyInfoDialog::startAutoUpdate();
}

CKetterlyServerDlg::~CKetterlyServerDlg() = default;

void CKetterlyServerDlg::fillTree() {
  KetterlySClient* records = nullptr;
  uint16_t count = 0;
  if (FAILED(KetterlyS_GetClientInfoArray(nullptr, &records, &count))) return;
  // Without processes the service lines are shorter, and no process lines are added below them.
  for (uint16_t i = 0; i < count; ++i) addEntry(records[i], records[i].GetClientName(), false);
  CoTaskMemFree(records);
}

}  // namespace zyl::oxtrel
