#include "monitor/quarrin/ui/quarrin_ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "monitor/quarrin/project_menu.h"
#include "monitor/quarrin/project_open.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace {

// Qt brings the OpenMP runtime, which leaves memory behind when it is
// unloaded: it stays loaded when this library and Qt are unloaded.
const bool g_openmp_kept = (zyl::platform::KeepSystemLibraryLoaded("libgomp.so.1"), true);

struct TextEntry {
  uint32_t id;
  const char* text;
};

// English texts; translations keep the identifiers as disambiguation.
constexpr TextEntry kTexts[] = {
    {quarrin::kLabelDsn, "DSN:"},
    {quarrin::kLabelServer, "Server:"},
    {quarrin::kLabelFullPath, "Path:"},
    {quarrin::kLabelUncPath, "UNC path:"},
    {quarrin::kLabelHost, "Host:"},
    {quarrin::kLabelRedundancyPartner, "Redundancy partner:"},
    {quarrin::kLabelType, "Type:"},
    {quarrin::kTextMultiUser, "Multi User"},
    {quarrin::kTextMultiClient, "Multi Client"},
    {quarrin::kTextStandAlone, "Stand alone"},
    {quarrin::kTextPathRefused, "Access to the project path %1 is refused."},
    {quarrin::kCaptionPathUnreachable, "Project path not reachable"},
    {quarrin::kCaptionPathError, "Project path error"},
    {quarrin::kTextPathError, "The project path %1 cannot be opened (error %2: %3)."},
};

QString Text(uint32_t id) {
  for (const TextEntry& entry : kTexts) {
    if (entry.id != id) continue;
    const QByteArray key = QByteArray::number(id);
    return QCoreApplication::translate("Quarrin", entry.text, key.constData());
  }
  return {};
}

// The menu's items in their order; 0 is a separator. The texts are free,
// the identifiers fixed.
constexpr TextEntry kMenuItems[] = {
    {quarrin::kMenuOpen, "&Open"},
    {quarrin::kMenuRemoteCommand, "Remote &project"},
    {quarrin::kMenuActivate, "&Activate"},
    {quarrin::kMenuRemoteActivate, "Activate on the &server"},
    {quarrin::kMenuDeactivate, "&Deactivate"},
    {quarrin::kMenuRemoteDeactivate, "Deactivate on the s&erver"},
    {0, nullptr},
    {quarrin::kMenuDetails, "Detai&ls..."},
};

bool HasApplication() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// The owner widget of id `id`; true with null for 0, false for an unknown id.
bool FindOwner(uint64_t id, QWidget** owner) {
  *owner = id != 0 ? QWidget::find(static_cast<WId>(id)) : nullptr;
  return id == 0 || *owner != nullptr;
}

QString FromWide(const WCHAR* text) {
  return text != nullptr ? QString::fromUtf16(text) : QString();
}

}  // namespace

QUARRIN_UI_API HRESULT QuarrinUiShowDetails(uint64_t parent_id, const QuarrinUiRow* rows,
                                            uint32_t count) {
  if (!HasApplication()) return E_UNEXPECTED;
  QWidget* parent = QWidget::find(static_cast<WId>(parent_id));
  if (parent == nullptr || (rows == nullptr && count != 0)) return E_INVALIDARG;
  const QFont font = QApplication::font();
  for (uint32_t i = 0; i < count; ++i) {
    const QuarrinUiRow& row = rows[i];
    auto* label = new QLabel(Text(row.label_id), parent);
    label->setObjectName(QStringLiteral("-%1").arg(row.label_id));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setGeometry(row.x, row.y, 100, 16);
    label->setFont(font);
    label->show();
    const QString value = row.value_text_id != 0 ? Text(row.value_text_id) : FromWide(row.value);
    auto* edit = new QLineEdit(value, parent);
    edit->setObjectName(QString::number(row.label_id));
    edit->setReadOnly(true);
    edit->setFrame(false);
    edit->setGeometry(row.x + 110, row.y, 5000, 16);
    edit->setFont(font);
    edit->show();
  }
  return S_OK;
}

QUARRIN_UI_API HRESULT QuarrinUiTrackMenu(uint64_t owner_id, const uint32_t* enabled,
                                          uint32_t count, uint32_t* chosen) {
  if (!HasApplication()) return E_UNEXPECTED;
  QWidget* owner = nullptr;
  if (!FindOwner(owner_id, &owner) || chosen == nullptr || (enabled == nullptr && count != 0))
    return E_INVALIDARG;
  *chosen = 0;
  QMenu menu(owner);
  for (const TextEntry& item : kMenuItems) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    const QByteArray key = QByteArray::number(item.id);
    QAction* action =
        menu.addAction(QCoreApplication::translate("QuarrinMenu", item.text, key.constData()));
    action->setData(item.id);
    action->setEnabled(std::find(enabled, enabled + count, item.id) != enabled + count);
  }
  const QAction* action = menu.exec(QCursor::pos());
  if (action != nullptr) *chosen = action->data().toUInt();
  return S_OK;
}

QUARRIN_UI_API HRESULT QuarrinUiShowDetailsDialog(uint64_t owner_id, int32_t* answer) {
  if (!HasApplication()) return E_UNEXPECTED;
  QWidget* owner = nullptr;
  if (!FindOwner(owner_id, &owner) || answer == nullptr) return E_INVALIDARG;
  QDialog dialog(owner);
  dialog.setObjectName(QStringLiteral("ProjectDetailsDialog"));
  dialog.setWindowTitle(QCoreApplication::translate("Quarrin", "Project details"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  *answer = dialog.exec() == QDialog::Accepted ? 1 : 0;
  return S_OK;
}

namespace {

// `form` with %1 ... %9 replaced by the insertions in one pass, so that an
// insertion holding "%2" stays as it is.
QString Inserted(const QString& form, const WCHAR* const* insertions, uint32_t count) {
  QString text;
  for (qsizetype i = 0; i < form.size(); ++i) {
    const QChar c = form[i];
    const int n = i + 1 < form.size() ? form[i + 1].digitValue() : -1;
    if (c == u'%' && n >= 1 && static_cast<uint32_t>(n) <= count) {
      text += FromWide(insertions[n - 1]);
      ++i;
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

QUARRIN_UI_API HRESULT QuarrinUiShowMessage(uint64_t owner_id, uint32_t caption_id,
                                            uint32_t text_id, const WCHAR* const* insertions,
                                            uint32_t count, int32_t* answer) {
  if (!HasApplication()) return E_UNEXPECTED;
  QWidget* owner = nullptr;
  if (!FindOwner(owner_id, &owner) || answer == nullptr || (insertions == nullptr && count != 0))
    return E_INVALIDARG;
  QString caption = Text(caption_id);
  QString text = Text(text_id);
  if (text.isEmpty()) {
    caption = QStringLiteral("Error");
    text = QStringLiteral("Cannot find string in resource dll.");
  } else {
    text = Inserted(text, insertions, count);
  }
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
  box.setObjectName(QStringLiteral("QuarrinMessage"));
  // Paths and system texts come from elsewhere: never read as markup.
  box.setTextFormat(Qt::PlainText);
  *answer = box.exec() == QMessageBox::Ok ? 1 : 0;
  return S_OK;
}

namespace {

constexpr int kOkSearchLevels = 8;  // the owner and seven parents

QAbstractButton* OkButtonAmongChildren(QWidget* level) {
  for (QObject* child : level->children()) {
    QAbstractButton* button = nullptr;
    if (auto* box = qobject_cast<QDialogButtonBox*>(child)) {
      button = box->button(QDialogButtonBox::Ok);
    } else if (auto* plain = qobject_cast<QAbstractButton*>(child);
               plain != nullptr && plain->objectName() == QStringLiteral("1")) {
      button = plain;
    }
    if (button != nullptr && button->isEnabled()) return button;
  }
  return nullptr;
}

}  // namespace

QUARRIN_UI_API HRESULT QuarrinUiClickOk(uint64_t owner_id) {
  if (!HasApplication()) return E_UNEXPECTED;
  QWidget* level = QWidget::find(static_cast<WId>(owner_id));
  if (level == nullptr) return E_INVALIDARG;
  for (int i = 0; i < kOkSearchLevels && level != nullptr; ++i) {
    if (QAbstractButton* ok = OkButtonAmongChildren(level)) {
      QMetaObject::invokeMethod(ok, &QAbstractButton::click, Qt::QueuedConnection);
      return S_OK;
    }
    if (level->isWindow()) break;
    level = level->parentWidget();
  }
  return E_FAIL;
}

QUARRIN_UI_API uint32_t QuarrinUiText(uint32_t id, WCHAR* buffer, uint32_t size) {
  const QString text = Text(id);
  if (buffer != nullptr && size > 0) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(text.size()), size - 1);
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(text.utf16()[i]);
    buffer[n] = 0;
  }
  return static_cast<uint32_t>(text.size());
}
