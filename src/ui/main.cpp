#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Tovimere");
  QWidget window;
  window.setObjectName("frmMain");
  window.setWindowTitle("Tovimere");
  window.resize(700, 716);
  window.show();
  return app.exec();
}
