// What the Qt part's offscreen tests share: one QApplication per test
// program (offscreen platform), and acting on a popup menu or modal window
// that a modal call under test opens.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <functional>

namespace quarrin::test {

// The program's QApplication on the offscreen platform, made when a test
// suite starts and deleted when it ends.
class OffscreenApplication {
 public:
  static void Start() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "quarrin_ui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void End() {
    // The timers of WhenShown that ended last are still to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app_;
    app_ = nullptr;
  }

 private:
  static inline QApplication* app_ = nullptr;
};

class QuarrinUiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { OffscreenApplication::Start(); }
  static void TearDownTestSuite() { OffscreenApplication::End(); }
};

// Runs `act` on the first popup menu or modal dialog that opens while the
// caller's modal call runs, polled from the event loop; after ten seconds
// every popup and modal window is closed so that the call returns.
template <class Window>
inline void WhenShown(std::function<void(Window*)> act, bool* seen) {
  auto* timer = new QTimer;
  auto* clock = new QElapsedTimer;
  clock->start();
  QObject::connect(timer, &QTimer::timeout, [timer, clock, act, seen] {
    QWidget* shown = QApplication::activePopupWidget();
    if (shown == nullptr) shown = QApplication::activeModalWidget();
    if (auto* window = qobject_cast<Window*>(shown)) {
      *seen = true;
      act(window);
    } else if (clock->elapsed() < 10000) {
      return;
    } else if (shown != nullptr) {
      shown->close();
    }
    timer->stop();
    timer->deleteLater();
    delete clock;
  });
  timer->start(10);
}

// Chooses `action` as a user does: makes it the active item and presses
// Return, which closes the menu with it as the choice.
inline void Choose(QMenu* menu, QAction* action) {
  menu->setActiveAction(action);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(menu, &press);
}

}  // namespace quarrin::test
