// CViewerWindow: the viewer's window. A table of trace lines, module
// registrations and closes of every process; the newest information page; the
// list of processes; and a command line that takes the console's commands.
//
// Lives on the GUI thread, which also reads the ring: every poll interval,
// and at once when a writer found the ring full (a waker thread waits for the
// write event and posts a read to the GUI thread). The viewer object belongs
// to the caller and must outlive the window.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <map>
#include <utility>

#include "diagnosis/diagnosis_ring.h"
#include "platform/base/types.h"
#include "viewers/osprel/command_executor.h"
#include "viewers/osprel/diagnosis_viewer.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTableWidget;
class QTimer;

namespace zyl::osprel {

class CViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kMaxRows = 20000;  // older rows are dropped

  CViewerWindow(CDiagnosisViewer* viewer, const ExecutorTimes& times, DWORD poll_ms, QWidget* parent = nullptr);
  ~CViewerWindow() override;

  // Takes every new telegram out of the ring and shows it.
  void ReadNow();
  // Parses and carries out one command line; the result appears in the
  // status line (and is returned).
  QString RunCommand(const QString& line);

  // What the window shows (for tests).
  int TraceRows() const;
  QString TraceCell(int row, int column) const;
  QString PageText() const;
  QStringList Processes() const;

 private:
  void Show(const diag::Telegram& t);
  static DWORD Waker(LPVOID self);

  CDiagnosisViewer* viewer_;
  ExecutorTimes times_;
  QTableWidget* traces_;
  QPlainTextEdit* page_;
  QListWidget* processes_;
  QLineEdit* command_;
  QLabel* result_;
  QTimer* timer_;
  HANDLE stop_ = nullptr;
  HANDLE waker_ = nullptr;
  std::map<std::pair<DWORD, DWORD>, QString> names_;  // (pid, hash) -> module name
};

}  // namespace zyl::osprel
