/*
 * Shows the telegrams of the diagnosis ring in a Qt window and runs typed commands. A timer reads
 * the ring at a fixed interval, and a waker thread waits on the viewer's write event and queues an
 * extra read to the window's thread, so widgets are touched only there. Each read passes its
 * telegrams one by one to Show, which sorts them into the process list, the page view or the trace
 * table. Commands go through the same parser and executor as the console form, and their result
 * appears in the status bar. The viewer is borrowed: it must be started before the window is built
 * and stopped after it is gone.
 */
#include "viewers/osprel/viewer_window.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "diagnosis/diagnosis_memory.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "viewers/osprel/console_command.h"

namespace zyl::osprel {

namespace {

// A timeout only starts another wait; the regular reads come from the timer.
constexpr DWORD kWakerPollMs = 1000;

QString Text(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
// toUpper also changes the prefix, so it is put back: 0xBEEF goes from 0x0000beef through
// 0X0000BEEF to 0x0000BEEF.
QString Hex(DWORD v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')).toUpper().replace("0X", "0x"); }

}  // namespace

CViewerWindow::CViewerWindow(CDiagnosisViewer* viewer, const ExecutorTimes& times, DWORD poll_ms, QWidget* parent)
    : QMainWindow(parent), viewer_(viewer), times_(times) {
  setWindowTitle(QStringLiteral("Osprel"));
  traces_ = new QTableWidget(0, 6);
  traces_->setHorizontalHeaderLabels({"Time", "Process", "Module", "Type", "Level", "Text"});
  traces_->horizontalHeader()->setStretchLastSection(true);
  traces_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  page_ = new QPlainTextEdit;
  page_->setReadOnly(true);
  processes_ = new QListWidget;
  command_ = new QLineEdit;
  command_->setPlaceholderText(QStringLiteral("level <pid> <module> <mask> | type ... | info <pid> <module> | reread"));
  result_ = new QLabel;
  statusBar()->addWidget(result_);

  auto* side = new QSplitter(Qt::Vertical);
  side->addWidget(processes_);
  side->addWidget(page_);
  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(traces_);
  split->addWidget(side);
  split->setStretchFactor(0, 3);
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(split);
  layout->addWidget(command_);
  setCentralWidget(central);

  connect(command_, &QLineEdit::returnPressed, this, [this] {
    RunCommand(command_->text());
    command_->clear();
  });
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { ReadNow(); });
  timer_->start(static_cast<int>(poll_ms));

  // The event is manual-reset, so it stays set once signalled. It must exist before the thread
  // starts, because Waker copies the handle once, and the thread comes last because its queued
  // reads need the widgets above.
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  waker_ = CreateThread(nullptr, 0, &CViewerWindow::Waker, this, 0, nullptr);
}

// The thread uses this object, so it is stopped before any member goes away. The stop event is
// closed last, since the thread waits on it.
CViewerWindow::~CViewerWindow() {
  if (stop_ != nullptr) SetEvent(stop_);
  if (waker_ != nullptr) {
    // The waker notices the stop event at once; bounded anyway.
    WaitForSingleObject(waker_, 5000);
    CloseHandle(waker_);
  }
  if (stop_ != nullptr) CloseHandle(stop_);
}

DWORD CViewerWindow::Waker(LPVOID self) {
  auto* w = static_cast<CViewerWindow*>(self);
  // The stop event comes first because the lowest signalled index is returned, so stopping wins
  // over a steady flow of writes.
  HANDLE handles[2] = {w->stop_, w->viewer_->write_event()};
  // Without a write event the thread waits for the stop event alone, and the timer does all the
  // reading.
  const DWORD count = handles[1] != nullptr ? 2 : 1;
  for (;;) {
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, kWakerPollMs);
    // A failed wait ends the thread, as retrying would spin; the timer keeps the window up to
    // date.
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return 0;
    if (r == WAIT_OBJECT_0 + 1) QMetaObject::invokeMethod(w, [w] { w->ReadNow(); }, Qt::QueuedConnection);
  }
}

void CViewerWindow::ReadNow() {
  std::vector<diag::Telegram> telegrams;
  std::vector<std::string> problems;
  viewer_->ReadPass(&telegrams, &problems);
  // The label holds one text, so with several problems in a pass the last one stays visible.
  for (const auto& p : problems) result_->setText(QString::fromStdString("BAD " + p));
  for (const auto& t : telegrams) Show(t);
}

void CViewerWindow::Show(const diag::Telegram& t) {
  using namespace zyl::diag;
  if (t.kind == kKindProcess) {
    processes_->addItem(QStringLiteral("%1  %2 (thread %3)").arg(t.pid).arg(Text(t.text)).arg(t.first));
    return;
  }
  // The name is stored before the lookup, so a registration already shows its own name. The key
  // includes the pid because processes may use the same module name; an unknown module shows as
  // its hash.
  if (t.kind == kKindModule) names_[{t.pid, t.module}] = Text(t.text);
  const auto it = names_.find({t.pid, t.module});
  const QString module = it != names_.end() ? it->second : Hex(t.module);
  if (t.kind == kKindPage) {
    if (t.first == t.second) page_->clear();  // first chunk of a page
    // insertPlainText writes at the cursor, which a user's click may have moved, so it is set to
    // the end before each chunk.
    page_->moveCursor(QTextCursor::End);
    page_->insertPlainText(Text(t.text));
    return;
  }
  QString type = Hex(t.first), level = Hex(t.second), text = Text(t.text);
  if (t.kind == kKindModule) text = QStringLiteral("registered: ") + text;
  if (t.kind == kKindClose) {
    type = level = QString();
    text = QStringLiteral("closed");
  }
  // The oldest row goes before the new one is added, so the table never exceeds kMaxRows. The row
  // index is taken afterwards, as the removal shifts the rows up.
  if (traces_->rowCount() >= kMaxRows) traces_->removeRow(0);
  const int row = traces_->rowCount();
  traces_->insertRow(row);
  const QString time = QStringLiteral("%1:%2:%3.%4")
                           .arg(t.time.wHour, 2, 10, QLatin1Char('0'))
                           .arg(t.time.wMinute, 2, 10, QLatin1Char('0'))
                           .arg(t.time.wSecond, 2, 10, QLatin1Char('0'))
                           .arg(t.time.wMilliseconds, 3, 10, QLatin1Char('0'));
  const QString cells[6] = {time, QString::number(t.pid), module, type, level, text};
  // The table takes ownership of the items and deletes them with their row.
  for (int c = 0; c < 6; ++c) traces_->setItem(row, c, new QTableWidgetItem(cells[c]));
}

// Returns the text it also puts in the status bar. Quit closes the window here and never reaches
// the executor.
QString CViewerWindow::RunCommand(const QString& line) {
  ConsoleCommand c;
  std::string error;
  QString result;
  if (!ParseConsoleCommand(line.toStdString(), &c, &error)) {
    result = QString::fromStdString("ERROR " + error);
  } else if (c.kind == ConsoleCommand::Kind::kQuit) {
    close();
    result = QStringLiteral("OK quit");
  } else {
    // The executor may report more than one line; they are joined as "first; second" to fit the
    // single label.
    ExecuteCommand(viewer_, c, times_, [&](const std::string& s) {
      if (!result.isEmpty()) result += QStringLiteral("; ");
      result += QString::fromStdString(s);
    });
  }
  result_->setText(result);
  return result;
}

int CViewerWindow::TraceRows() const { return traces_->rowCount(); }

QString CViewerWindow::TraceCell(int row, int column) const {
  // item() gives null for a cell outside the table or never filled, which reads as an empty
  // string.
  const QTableWidgetItem* item = traces_->item(row, column);
  return item != nullptr ? item->text() : QString();
}

QString CViewerWindow::PageText() const { return page_->toPlainText(); }

QStringList CViewerWindow::Processes() const {
  QStringList out;
  for (int i = 0; i < processes_->count(); ++i) out << processes_->item(i)->text();
  return out;
}

}  // namespace zyl::osprel
