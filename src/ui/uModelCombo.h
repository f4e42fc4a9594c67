#pragma once
// The local models as the main window offers them: one row per model (long names
// shortened in the middle, the whole row in the tooltip), and the model chosen before kept
// chosen when the list is read again.

#include <QComboBox>
#include <string>

#include "discovery/uModelLibrary.h"

class TModelCombo : public QComboBox {
  Q_OBJECT

 public:
  explicit TModelCombo(QWidget* parent);

  // Lists `library`, choosing the model at `wantedPath`, else one of the same file name (a
  // folder moved since), else the first. Raises currentIndexChanged once, after the list.
  void Show(TModelLibrary library, const std::string& wantedPath);
  // The chosen model, if any.
  const TLibraryEntry* Selected() const;
  const TModelLibrary& Library() const { return FLibrary; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ElideRows();

  TModelLibrary FLibrary;
};
