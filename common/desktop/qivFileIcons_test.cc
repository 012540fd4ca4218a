/*
 * Tests TQivFileIcons against an icon theme that the fixture writes into a temporary folder: an
 * index.theme with one fixed 16 x 16 MimeTypes directory, and dark green PNGs for text-plain and
 * application-x-executable. SetUp makes this theme the search path and the theme name, and
 * TearDown puts back the values saved before, as both are process-wide. The files folder holds one
 * text file, Report.txt, which the lookups find.
 */
#include "common/desktop/qivFileIcons.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QTreeView>

#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace {

// An icon theme of the test's own, so that the answers do not depend on the desktop installed.
class FileIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPaths_ = QIcon::themeSearchPaths();
    oldTheme_ = QIcon::themeName();
    const QString root = QString::fromStdString(dir_.path()) + "/icons";
    const QString sized = root + "/vlttest/16x16/mimetypes";
    ASSERT_TRUE(QDir().mkpath(sized));
    QFile index(root + "/vlttest/index.theme");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // One fixed-size 16-pixel directory, so Qt finds the PNGs written below by their MIME icon
    // names.
    index.write(
        "[Icon Theme]\nName=vlttest\nDirectories=16x16/mimetypes\n\n"
        "[16x16/mimetypes]\nSize=16\nContext=MimeTypes\nType=Fixed\n");
    index.close();
    for (const char* name : {"text-plain", "application-x-executable"}) {
      QPixmap pixmap(16, 16);
      pixmap.fill(Qt::darkGreen);
      ASSERT_TRUE(pixmap.save(sized + "/" + name + ".png"));
    }
    QIcon::setThemeSearchPaths({root});
    // Set after the search path; the constructor's EnsureIconTheme keeps this theme because it is
    // neither empty nor hicolor.
    QIcon::setThemeName("vlttest");
    files_ = QString::fromStdString(dir_.path()) + "/files";
    ASSERT_TRUE(QDir().mkpath(files_));
    QFile text(files_ + "/Report.txt");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("report\n");
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(oldPaths_);
    QIcon::setThemeName(oldTheme_);
  }

  vlt::testing::TempDir dir_;
  QString files_;
  QStringList oldPaths_;
  QString oldTheme_;
};

TEST_F(FileIconsTest, StandardIconsComeFirst) {
  TQivImageList images;
  TQivFileIcons icons(&images);
  EXPECT_EQ(images.count(), 2);
  EXPECT_EQ(icons.GetStandardFileIcon(), 0);
  EXPECT_EQ(icons.GetStandardProcessIcon(), 1);
  EXPECT_FALSE(images.icon(0).isNull());
  EXPECT_FALSE(images.icon(1).isNull());
  EXPECT_EQ(icons.GetImageList(), &images);
}

TEST_F(FileIconsTest, OneImagePerFileWhateverTheCase) {
  TQivImageList images;
  TQivFileIcons icons(&images);
  int first = icons.GetFileIcon(files_ + "/Report.txt");
  EXPECT_GE(first, 2) << "the theme's icon for text files";
  // The upper-cased path is found in the cache before any check on disk, so it need not exist; no
  // image is added, which leaves 2 standard images plus 1.
  EXPECT_EQ(icons.GetFileIcon(files_.toUpper() + "/REPORT.TXT"), first);
  EXPECT_EQ(images.count(), 3);

  // A missing file and an empty name both give the standard icon, and neither is cached nor adds
  // an image.
  EXPECT_EQ(icons.GetFileIcon(files_ + "/missing.txt"), icons.GetStandardFileIcon());
  EXPECT_EQ(icons.GetFileIcon(""), icons.GetStandardFileIcon());
  EXPECT_EQ(images.count(), 3) << "a missing file adds nothing";

  // A Windows path on a declared volume reaches the same file.
  ASSERT_FALSE(vlt::testing::DeclareVolume(u'I', files_.toStdString()).empty());
  int byDrive = icons.GetFileIcon("I:\\Report.txt");
  EXPECT_GE(byDrive, 2);
  EXPECT_EQ(icons.GetFileIcon("i:\\report.TXT"), byDrive);
  (void)vlt::RemoveVolume(u'I');
}

TEST_F(FileIconsTest, ProcessIcons) {
  TQivImageList images;
  TQivFileIcons icons(&images);
  const QString self = QCoreApplication::applicationFilePath();
  int byPath = icons.GetProcessIcon(self);
  // A path is handled as a file, so both calls give the same cached image.
  EXPECT_EQ(byPath, icons.GetFileIcon(self));
  EXPECT_NE(byPath, icons.GetStandardFileIcon());
  // By name: this test program is a running process.
  int byName = icons.GetProcessIcon(QFileInfo(self).fileName());
  EXPECT_NE(byName, icons.GetStandardProcessIcon());
  EXPECT_NE(byName, icons.GetStandardFileIcon());
  // No matching process gives the standard process icon.
  EXPECT_EQ(icons.GetProcessIcon("no-such-process-runs"), icons.GetStandardProcessIcon());
  const int count = images.count();
  // The upper-cased name lower-cases to the cached key, so the count does not change.
  EXPECT_EQ(icons.GetProcessIcon(QFileInfo(self).fileName().toUpper()), byName);
  EXPECT_EQ(images.count(), count);
}

TEST_F(FileIconsTest, SetIconAndListViews) {
  TQivImageList images, other;
  TQivFileIcons icons(&images);
  QPixmap red(32, 32);
  red.fill(Qt::red);
  other.add(QIcon(red));
  icons.SetIcon(5, &other, 0);  // beyond the images: appended
  ASSERT_EQ(images.count(), 3);
  // The 32 x 32 red source is scaled to 16 x 16, so the centre pixel is red.
  EXPECT_EQ(images.icon(2).pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
  icons.SetIcon(0, &other, 0);  // replaces the standard file image
  EXPECT_EQ(images.count(), 3);
  EXPECT_EQ(images.icon(0).pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
  // A negative target, a negative source index and a source index past the source's one icon all
  // change nothing, so image 1 is still the standard process icon.
  icons.SetIcon(-1, &other, 0);
  icons.SetIcon(1, &other, -1);
  icons.SetIcon(1, &other, 4);
  EXPECT_EQ(images.count(), 3);
  EXPECT_NE(images.icon(1).pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));

  QTreeView view;
  QPalette pal = view.palette();
  pal.setColor(QPalette::Base, QColor(1, 2, 3));
  view.setPalette(pal);
  icons.PrepareListView(&view);
  // A null view is ignored.
  icons.PrepareListView(nullptr);
  // The icon size comes from the image list, and the background from the view's Base colour.
  EXPECT_EQ(view.iconSize(), QSize(16, 16));
  EXPECT_EQ(images.backgroundColor(), QColor(1, 2, 3));
}

}  // namespace
