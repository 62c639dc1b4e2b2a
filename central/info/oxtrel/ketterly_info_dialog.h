// CKetterlyInfoDialog: the common part of the two information dialogs: a
// tree of the map's entries (one top-level item per entry with its
// protocol, state and, when "ShowReferences" is set, references, services
// and processes), a refresh button, OK and Cancel, the expansion memory that
// keeps entries and their references line open across refreshes, and the
// auto-update: a worker thread waits for the map's change event and each
// change (re)arms a 750 ms timer, so a burst of changes gives one refresh.
//
// Owned by the caller (modal) or by itself (modeless, deleted on close).
// Runs on the user-interface thread; the worker thread touches nothing of
// the dialog but a queued call. Each item keeps its image pair in data roles
// kImageRole and kSelectedImageRole.
#pragma once

#include <QDialog>
#include <QMap>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>

#include "central/info/guid_object.h"
#include "platform/base/types.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace zyl::oxtrel {

class CKetterlyInfoDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kImageRole = Qt::UserRole + 1;
  static constexpr int kSelectedImageRole = Qt::UserRole + 2;
  static constexpr int kRefreshDelayMs = 750;

  ~CKetterlyInfoDialog() override;

  QTreeWidget* tree() const { return m_tree; }
  QPushButton* refreshButton() const { return m_refresh; }
  int refreshCount() const { return m_refreshCount; }
  bool autoUpdateRunning() const { return m_worker.joinable(); }

 public slots:
  void refresh();
  void done(int result) override;

 protected:
  CKetterlyInfoDialog(const WCHAR* traceName, const WCHAR* changeEvent,
                      const char* placementSection, bool modeless);
  void startAutoUpdate();
  // Fills the tree from the map (items are added at the end; the caller
  // sorts the top level afterwards).
  virtual void fillTree() = 0;

  // Adds one entry of either map.
  template <class Record>
  void addEntry(const Record& record, const WCHAR* name, bool withProcesses);

 private slots:
  void onChange();
  void onExpanded(QTreeWidgetItem* item);
  void onCollapsed(QTreeWidgetItem* item);

 private:
  void stopAutoUpdate();
  QTreeWidgetItem* addItem(QTreeWidgetItem* parent, const QString& text, int image);
  static QString keyOf(QTreeWidgetItem* item);

  QTreeWidget* m_tree = nullptr;
  QPushButton* m_refresh = nullptr;
  QMap<QString, int> m_expansion;
  const WCHAR* m_traceName;
  std::u16string m_eventName;
  bool m_modeless;
  bool m_showReferences = false;
  bool m_closing = false;
  int m_refreshCount = 0;
  QTimer m_timer;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_changeEvent = nullptr;
  std::thread m_worker;
};

// The client dialog: servers used by this computer's processes.
class CKetterlyClientDlg : public CKetterlyInfoDialog {
  Q_OBJECT
 public:
  explicit CKetterlyClientDlg(bool modeless);
  ~CKetterlyClientDlg() override;

 protected:
  void fillTree() override;
};

// The server dialog: clients of this computer's servers.
class CKetterlyServerDlg : public CKetterlyInfoDialog {
  Q_OBJECT
 public:
  explicit CKetterlyServerDlg(bool modeless);
  ~CKetterlyServerDlg() override;

 protected:
  void fillTree() override;
};

}  // namespace zyl::oxtrel
