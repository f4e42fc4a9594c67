#include "ui/uModelCombo.h"

#include <QFontMetrics>
#include <QSignalBlocker>
#include <utility>

#include "ui/uQtBridge.h"

namespace {

// Widest a model row is drawn: longer names are shortened in the middle (the facts at the
// end stay readable) instead of widening the window; the tooltip has it all.
constexpr int kModelRowWidth = 560;

// The file name part of a stored path: after the last '\', '/' or ':'.
std::string StoredFileName(const std::string& path) {
  auto pos = path.find_last_of("\\/:");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

TModelCombo::TModelCombo(QWidget* parent) : QComboBox(parent) {
  setObjectName("cmbModel");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(30);
  connect(this, &QComboBox::currentIndexChanged, this, [this] {
    const TLibraryEntry* model = Selected();
    setToolTip(model ? Q(model->RowText) : QString());
  });
}

void TModelCombo::Show(TModelLibrary library, const std::string& wantedPath) {
  FLibrary = std::move(library);
  const QFontMetrics metrics = fontMetrics();
  {
    const QSignalBlocker block(this);
    clear();
    for (const TLibraryEntry& entry : FLibrary.Entries) {
      const QString row = Q(entry.RowText);
      addItem(metrics.elidedText(row, Qt::ElideMiddle, kModelRowWidth));
      setItemData(count() - 1, row, Qt::ToolTipRole);
    }
    // The same path first; else the same file name.
    int index = FLibrary.Entries.empty() ? -1 : 0;
    const std::string wantedName = StoredFileName(wantedPath);
    int byName = -1;
    for (std::size_t i = 0; i < FLibrary.Entries.size() && !wantedPath.empty(); ++i) {
      const std::string& path = FLibrary.Entries[i].ModelPath;
      if (path == wantedPath) {
        byName = -1;
        index = static_cast<int>(i);
        break;
      }
      if (byName < 0 && StoredFileName(path) == wantedName) byName = static_cast<int>(i);
    }
    if (byName >= 0) index = byName;
    setCurrentIndex(index);
  }
  emit currentIndexChanged(currentIndex());
}

const TLibraryEntry* TModelCombo::Selected() const {
  const int index = currentIndex();
  if (index < 0 || index >= static_cast<int>(FLibrary.Entries.size())) return nullptr;
  return &FLibrary.Entries[static_cast<std::size_t>(index)];
}
