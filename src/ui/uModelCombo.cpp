#include "ui/uModelCombo.h"

#include <QFontMetrics>
#include <QSignalBlocker>
#include <algorithm>
#include <utility>

#include "core/uModelNames.h"
#include "ui/uQtBridge.h"

namespace {

// Widest a model row is drawn: longer names are shortened in the middle (the facts at the
// end stay readable) instead of widening the window; the tooltip has it all.
constexpr int kModelRowWidth = 560;

}  // namespace

TModelCombo::TModelCombo(QWidget* parent) : QComboBox(parent) {
  setObjectName("cmbModel");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(30);
  // An empty list says how to fill it (short: the box's width must not grow with it).
  setPlaceholderText(QString::fromUtf8("Nessun modello: vedi \"Scarica Moduli...\""));
  connect(this, &QComboBox::currentIndexChanged, this, [this] {
    const TLibraryEntry* model = Selected();
    setToolTip(model ? Q(model->RowText)
                     : QString::fromUtf8("Scarica un modello con \"Scarica Moduli...\", oppure "
                                         "scegli la cartella che li contiene con \"Cambia "
                                         "cartella...\"."));
  });
}

void TModelCombo::Show(TModelLibrary library, const std::string& wantedPath) {
  FLibrary = std::move(library);
  {
    const QSignalBlocker block(this);
    clear();
    for (const TLibraryEntry& entry : FLibrary.Entries) {
      const QString row = Q(entry.RowText);
      addItem(row);
      setItemData(count() - 1, row, Qt::ToolTipRole);
    }
    // The same path first; else the same file name.
    int index = FLibrary.Entries.empty() ? -1 : 0;
    const std::string wantedName = RepoFileName(wantedPath);
    int byName = -1;
    for (std::size_t i = 0; i < FLibrary.Entries.size() && !wantedPath.empty(); ++i) {
      const std::string& path = FLibrary.Entries[i].ModelPath;
      if (path == wantedPath) {
        byName = -1;
        index = static_cast<int>(i);
        break;
      }
      if (byName < 0 && RepoFileName(path) == wantedName) byName = static_cast<int>(i);
    }
    if (byName >= 0) index = byName;
    setCurrentIndex(index);
    ElideRows();
  }
  emit currentIndexChanged(currentIndex());
}

void TModelCombo::ElideRows() {
  // The box draws a text wider than itself cut off without a mark: rows are shortened
  // to the width there is (never more than a row's width), the whole row in the tooltip.
  // Before it is laid out, the box has no width of its own yet.
  const int room = isVisible() ? std::clamp(width() - 48, 120, kModelRowWidth) : kModelRowWidth;
  const QFontMetrics metrics = fontMetrics();
  for (int i = 0; i < count(); ++i) {
    const QString row = itemData(i, Qt::ToolTipRole).toString();
    const QString shown = metrics.elidedText(row, Qt::ElideMiddle, room);
    if (itemText(i) != shown) setItemText(i, shown);
  }
}

void TModelCombo::resizeEvent(QResizeEvent* event) {
  QComboBox::resizeEvent(event);
  ElideRows();
}

const TLibraryEntry* TModelCombo::Selected() const {
  const int index = currentIndex();
  if (index < 0 || index >= static_cast<int>(FLibrary.Entries.size())) return nullptr;
  return &FLibrary.Entries[static_cast<std::size_t>(index)];
}
