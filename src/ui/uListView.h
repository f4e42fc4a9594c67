#pragma once
// A report-style list: grid lines, whole-row selection, read-only, with the click and
// double-click anywhere on it reported (also on its empty part).

#include <QList>
#include <QStringList>
#include <QTableWidget>
#include <functional>
#include <utility>

class QMouseEvent;

class TListView : public QTableWidget {
 public:
  TListView(QWidget* parent, const char* name, const QList<std::pair<QString, int>>& columns);

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;

  // The selected row, or -1.
  int SelectedIndex() const;
  void AddRow(const QStringList& cells);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};
