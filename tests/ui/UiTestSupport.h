#pragma once
// Helpers for the window tests: dialogs answered by the test, a detection that sees a
// machine without GPU or Vulkan, finding controls by name.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QImage>
#include <QLineEdit>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <deque>

#include "discovery/uHardwareDetect.h"
#include "platform/uWorkers.h"
#include "support/TestSupport.h"
#include "ui/uDialogs.h"
#include "ui/uQtBridge.h"

// Records every message box and answers questions and pickers from a script.
struct TDialogRecorder {
  QStringList Messages;  // information and errors, in the order shown
  QStringList Errors;    // the ones shown with the error icon
  QStringList Questions;
  QStringList Urls;      // every address opened, whether or not a browser started
  bool UrlsOpen = true;  // what opening an address answers
  QStringList FolderTitles;
  std::deque<bool> Answers;     // Yes/No answers, No when empty
  std::deque<QString> Folders;  // picker results, cancelled when empty

  TDialogRecorder() {
    SetDialogHooks({
        [this](const QString& text) { Messages << text; },
        [this](const QString& text) {
          Questions << text;
          if (Answers.empty()) return false;
          bool a = Answers.front();
          Answers.pop_front();
          return a;
        },
        [this](const QString& title, const QString&) {
          FolderTitles << title;
          if (Folders.empty()) return QString();
          QString f = Folders.front();
          Folders.pop_front();
          return f;
        },
        [this](const QString& url) {
          Urls << url;
          return UrlsOpen;
        },
        [this](const QString& text) {
          Messages << text;
          Errors << text;
        },
    });
  }
  ~TDialogRecorder() { SetDialogHooks({}); }
};

// With TOVIMERE_SCREENSHOT_DIR set, `image` is saved there as `name` (the README's
// pictures come from the tests that call this); false when that failed.
inline bool SaveScreenshot(const QImage& image, const char* name) {
  const QByteArray out = qgetenv("TOVIMERE_SCREENSHOT_DIR");
  return out.isEmpty() || (!image.isNull() && image.save(QString::fromUtf8(out) + "/" + name));
}
// The same for `w` as it looks now.
inline bool SaveScreenshot(QWidget& w, const char* name) {
  QCoreApplication::processEvents();
  return SaveScreenshot(w.grab().toImage(), name);
}

// Detection looking at an empty machine: no adapters, no nvidia-smi, no Vulkan.
inline THardwareDetectOptions BareMachine(const TTempDir& dir) {
  THardwareDetectOptions o;
  o.SysfsRoot = dir / "no-sysfs";
  o.NvidiaSmi = dir / "no-nvidia-smi";
  o.VulkanLoaders = {dir / "no-libvulkan.so.1"};
  o.VulkanDriverFolders = std::vector<std::string>{};
  o.Runtimes = {dir / "no-root", std::string()};
  return o;
}

template <typename T>
T* Find(QWidget* root, const char* name) {
  T* w = root->findChild<T*>(name);
  if (!w) qFatal("control %s not found", name);
  return w;
}

// Replaces the text of a spin box's editor as a user typing would.
inline void TypeIntoSpin(QAbstractSpinBox* spin, const QString& text) {
  spin->findChild<QLineEdit*>()->setText(text);
}
