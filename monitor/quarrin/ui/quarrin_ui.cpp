#include "monitor/quarrin/ui/quarrin_ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "monitor/quarrin/project_menu.h"
#include "platform/base/errors.h"

namespace {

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
};

QString Text(uint32_t id) {
  for (const TextEntry& entry : kTexts) {
    if (entry.id != id) continue;
    const QByteArray key = QByteArray::number(id);
    return QCoreApplication::translate("Quarrin", entry.text, key.constData());
  }
  return {};
}

QString FromWide(const WCHAR* text) {
  return text != nullptr ? QString::fromUtf16(text) : QString();
}

}  // namespace

QUARRIN_UI_API HRESULT QuarrinUiShowDetails(uint64_t parent_id, const QuarrinUiRow* rows,
                                            uint32_t count) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return E_UNEXPECTED;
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

QUARRIN_UI_API uint32_t QuarrinUiText(uint32_t id, WCHAR* buffer, uint32_t size) {
  const QString text = Text(id);
  if (buffer != nullptr && size > 0) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(text.size()), size - 1);
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<WCHAR>(text.utf16()[i]);
    buffer[n] = 0;
  }
  return static_cast<uint32_t>(text.size());
}
