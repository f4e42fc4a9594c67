#include "ui/uListView.h"

#include <QHeaderView>
#include <QMouseEvent>

TListView::TListView(QWidget* parent, const char* name,
                     const QList<std::pair<QString, int>>& columns)
    : QTableWidget(0, static_cast<int>(columns.size()), parent) {
  setObjectName(name);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QStringList labels;
  for (const auto& [caption, width] : columns) labels << caption;
  setHorizontalHeaderLabels(labels);
  for (int i = 0; i < columns.size(); ++i) setColumnWidth(i, columns[i].second);
}

int TListView::SelectedIndex() const {
  const auto rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void TListView::AddRow(const QStringList& cells) {
  const int row = rowCount();
  insertRow(row);
  for (int i = 0; i < cells.size(); ++i) setItem(row, i, new QTableWidgetItem(cells[i]));
}

void TListView::mouseReleaseEvent(QMouseEvent* event) {
  QTableWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && OnClick) OnClick();
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick();
}
