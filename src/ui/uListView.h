#pragma once
// A report-style list: grid lines, whole-row selection, read-only, with the click and
// double-click anywhere on it reported (also on its empty part), Enter on a row and the
// current row's moves reported, and a status line shown inside it while it has no rows.

#include <QList>
#include <QStringList>
#include <QTableWidget>
#include <functional>
#include <utility>

class QKeyEvent;
class QLabel;
class QMouseEvent;
class QResizeEvent;

class TListView : public QTableWidget {
 public:
  TListView(QWidget* parent, const char* name, const QList<std::pair<QString, int>>& columns);

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  // Enter (or Return) while the list has the focus.
  std::function<void()> OnEnter;
  // The current row moved (arrow keys, a click, the focus coming by Tab): its index.
  std::function<void(int row)> OnCurrentRow;

  // The selected row, or -1.
  int SelectedIndex() const;
  void AddRow(const QStringList& cells);
  // `stretching` takes the width the other columns leave, its long texts shortened with
  // "…"; the others are as wide as their header and texts. So the last column stays in
  // sight without scrolling sideways while the list is wider than those columns.
  void FitColumns(int stretching);
  // Selects `row`, makes it current and scrolls it into sight.
  void ShowRow(int row);

  // A line in the middle of the list while it has no rows: what is being fetched, that
  // nothing was found, or (`error`, in red) why the list could not be had. Empty: none.
  // The label is "<list's name>Status".
  void SetStatus(const QString& text, bool error = false);
  QString Status() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateStatus();

  QLabel* FStatus;
};
