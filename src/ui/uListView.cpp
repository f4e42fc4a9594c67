#include "ui/uListView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

namespace {

// The red of the window's other failure texts.
const char* const kErrorStyle = "color: #b00000;";

}  // namespace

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
  // Tab leaves the list for the next control instead of moving between its cells.
  setTabKeyNavigation(false);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QStringList labels;
  for (const auto& [caption, width] : columns) labels << caption;
  setHorizontalHeaderLabels(labels);
  for (int i = 0; i < columns.size(); ++i) setColumnWidth(i, columns[i].second);

  FStatus = new QLabel(viewport());
  FStatus->setObjectName(QString::fromLatin1(name) + "Status");
  FStatus->setAlignment(Qt::AlignCenter);
  FStatus->setWordWrap(true);
  // Clicks go through to the list, whose empty part answers them.
  FStatus->setAttribute(Qt::WA_TransparentForMouseEvents);
  FStatus->hide();
  connect(model(), &QAbstractItemModel::rowsInserted, this, &TListView::UpdateStatus);
  connect(model(), &QAbstractItemModel::rowsRemoved, this, &TListView::UpdateStatus);
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (OnCurrentRow) OnCurrentRow(current.isValid() ? current.row() : -1);
          });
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

void TListView::FitColumns(int stretching) {
  QHeaderView* header = horizontalHeader();
  header->setStretchLastSection(false);
  for (int i = 0; i < columnCount(); ++i)
    header->setSectionResizeMode(
        i, i == stretching ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
}

void TListView::ShowRow(int row) {
  if (row < 0 || row >= rowCount()) return;
  setCurrentCell(row, 0);
  selectRow(row);
  scrollTo(model()->index(row, 0), QAbstractItemView::PositionAtCenter);
}

void TListView::SetStatus(const QString& text, bool error) {
  FStatus->setText(text);
  FStatus->setStyleSheet(error ? kErrorStyle : "");
  UpdateStatus();
}

QString TListView::Status() const { return FStatus->text(); }

void TListView::UpdateStatus() {
  FStatus->setGeometry(viewport()->rect().adjusted(6, 2, -6, -2));
  FStatus->setVisible(rowCount() == 0 && !FStatus->text().isEmpty());
}

void TListView::mouseReleaseEvent(QMouseEvent* event) {
  QTableWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && OnClick) OnClick();
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick();
}

void TListView::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && OnEnter) {
    OnEnter();
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

void TListView::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  UpdateStatus();
}
