/*
 * Tests the window helpers under the offscreen application. Topmost switching must keep a window's
 * place, size, visibility and updates. The folder browser is driven by a scripted responder and
 * must map chosen folders on a declared temporary volume to Windows paths. The properties window
 * must show a real file's name, folder, size, mode and owner. Each test that declares a volume
 * removes it at the end.
 */
#include "common/desktop/qivWindows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>

#include "common/desktop/qivDialogs.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace {

TEST(WindowsTest, TopmostKeepsPlaceAndSize) {
  QWidget window;
  window.setGeometry(30, 40, 300, 200);
  window.show();
  qivSetTopmost(&window, true, true);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.geometry(), QRect(30, 40, 300, 200));
  qivSetTopmost(&window, false, false);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(window.isVisible());
  // The redraw=false path must turn updates back on.
  EXPECT_TRUE(window.updatesEnabled());
  EXPECT_EQ(window.geometry(), QRect(30, 40, 300, 200));

  QWidget hidden;
  qivSetTopmost(&hidden, true, true);
  EXPECT_FALSE(hidden.isVisible()) << "a hidden window stays hidden";
  // A null window must return without effect.
  qivSetTopmost(nullptr, true, true);
}

TEST(WindowsTest, FolderBrowserGivesWindowsPathsOnDeclaredVolumes) {
  vlt::testing::TempDir dir;
  const QString volume = QString::fromStdString(dir.path()) + "/volume";
  const QString outside = QString::fromStdString(dir.path()) + "/outside";
  ASSERT_TRUE(QDir().mkpath(volume + "/Users/Bob"));
  ASSERT_TRUE(QDir().mkpath(outside));
  ASSERT_FALSE(vlt::testing::DeclareVolume(u'W', volume.toStdString()).empty());

  // The responder records each folder request and answers with folderAnswer. While that is unset,
  // the browse call is expected to fail and leave path as it was.
  QivScriptedResponder answers;
  QString path = "unchanged";
  EXPECT_FALSE(qivBrowseForFolder(nullptr, "Select a protected files directory..", true, &path));
  EXPECT_EQ(path, "unchanged");
  ASSERT_EQ(answers.folders.size(), 1);
  EXPECT_EQ(answers.folders[0].title, "Select a protected files directory..");
  EXPECT_TRUE(answers.folders[0].fileSystemOnly);

  answers.folderAnswer = volume + "/Users/Bob";
  ASSERT_TRUE(qivBrowseForFolder(nullptr, "t", true, &path));
  EXPECT_EQ(path, "W:\\Users\\Bob");
  answers.folderAnswer = volume;
  ASSERT_TRUE(qivBrowseForFolder(nullptr, "t", true, &path));
  // The volume's root maps to the drive with a trailing backslash.
  EXPECT_EQ(path, "W:\\");
  answers.folderAnswer = outside;
  ASSERT_TRUE(qivBrowseForFolder(nullptr, "t", true, &path));
  EXPECT_EQ(path, outside) << "a folder on no volume keeps its Linux path";
  (void)vlt::RemoveVolume(u'W');
}

TEST(WindowsTest, PropertiesWindowShowsTheFile) {
  vlt::testing::TempDir dir;
  dir.WriteFile("Docs/report.doc", std::string(1234, 'x'));
  const QString linuxPath = QString::fromStdString(dir.path()) + "/Docs/report.doc";
  // A fixed mode makes the expected "Mode" text known in advance.
  ASSERT_EQ(chmod(linuxPath.toUtf8().constData(), 0640), 0);
  ASSERT_FALSE(
      vlt::testing::DeclareVolume(u'P', QString::fromStdString(dir.path()).toStdString()).empty());

  EXPECT_FALSE(qivShowProperties("P:\\Docs\\missing.doc"));
  ASSERT_TRUE(qivShowProperties("P:\\Docs\\report.doc"));
  TqivPropertiesForm* form = nullptr;
  // qivShowProperties returns no pointer, so the form is found among the top-level widgets.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* f = qobject_cast<TqivPropertiesForm*>(w)) form = f;
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(form->isModal());
  EXPECT_EQ(form->field("Name"), "report.doc");
  EXPECT_EQ(form->field("Folder"), "P:\\Docs");
  EXPECT_EQ(form->field("Size"), QLocale().toString(1234) + " bytes");
  EXPECT_EQ(form->field("Mode"), "-rw-r----- (0640)");
  EXPECT_EQ(form->field("Owner"),
            QFileInfo(linuxPath).owner() + ":" + QFileInfo(linuxPath).group());
  EXPECT_FALSE(form->field("Modified").isEmpty());
  form->close();  // deletes itself
  // Runs the pending deferred delete so the form is gone before the volume is removed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  (void)vlt::RemoveVolume(u'P');
}

}  // namespace
