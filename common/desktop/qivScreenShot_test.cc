/*
 * Tests the screenshot functions in three parts: the file-name rules, a real window saved and
 * decoded back to pixels, and a save to a path that cannot be written. DecodeJpeg reads the file
 * with libjpeg, using the same setjmp error handling as the encoder, so bad bytes give ok false
 * instead of ending the process. Both save tests check that the hourglass count is back at 0, so
 * the cursor is restored whether the save succeeds or fails.
 */
#include "common/desktop/qivScreenShot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QWidget>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "common/qivErrors.h"
#include "platform/base/machine.h"
#include "platform/testing/temp_machine.h"

namespace {

// Pixels are stored row by row, 3 bytes per pixel, with width*3 bytes per row and no padding.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void OnDecodeError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1);
}

// Decodes a whole JPEG file with libjpeg.
Decoded DecodeJpeg(const QByteArray& bytes) {
  Decoded out;
  jpeg_decompress_struct info;
  DecodeError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnDecodeError;
  // After a longjmp, setjmp returns non-zero: the decoder is destroyed and the result reports
  // failure.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    out.ok = false;
    return out;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Asks for RGB output, so every pixel has three components whatever colour space the file uses.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    // Each row starts output_scanline*width*3 bytes into the buffer.
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  out.ok = true;
  return out;
}

TEST(ScreenShotTest, FileNames) {
  QWidget form;
  form.setObjectName("RecycleBinForm");
  // The default name lies in the user's own folder, never the program's.
  const QString user = QString::fromStdString(vlt::UserConfigDir());
  EXPECT_EQ(qivScreenShotFileName(&form, "", true), user + "/ScreenShots/recyclebinform.jpg");
  EXPECT_FALSE(qivScreenShotFileName(&form, "", true)
                   .startsWith(QCoreApplication::applicationDirPath() + "/"));
  // The backslash becomes a slash and "&" is dropped, but the folders keep their case: "Vaultine"
  // stays as it is.
  EXPECT_EQ(qivScreenShotFileName(&form, "/opt/Vaultine/Screens\\&Main.jpg", false),
            "/opt/Vaultine/Screens/main.jpg");
  // "Save && &Exit.JPG" is lower-cased, then all three "&" go, leaving two spaces in "save
  // exit.jpg".
  EXPECT_EQ(qivScreenShotFileName(&form, "/x/Screens/Save && &Exit.JPG", false),
            "/x/Screens/save  exit.jpg");
}

TEST(ScreenShotTest, RealWindowBecomesAJpegOnePixelLarger) {
  vlt::testing::TempDir dir;
  QWidget form;
  form.setObjectName("MainForm");
  // Auto-fill makes the grab paint the palette's red window colour.
  form.setAutoFillBackground(true);
  QPalette pal = form.palette();
  pal.setColor(QPalette::Window, QColor(200, 30, 30));
  form.setPalette(pal);
  form.resize(200, 150);
  form.show();
  const QString target = QString::fromStdString(dir.path()) + "/Screens\\&Main.jpg";
  ASSERT_TRUE(SaveScreenShot(&form, target, false));
  EXPECT_EQ(qivHourGlassCount.load(), 0);
  QFile file(QString::fromStdString(dir.path()) + "/Screens/main.jpg");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  Decoded jpeg = DecodeJpeg(file.readAll());
  ASSERT_TRUE(jpeg.ok);
  EXPECT_EQ(jpeg.width, 201);
  EXPECT_EQ(jpeg.height, 151);
  // The middle of the picture shows the window's red, within the loss of the encoding.
  size_t at = (static_cast<size_t>(75) * jpeg.width + 100) * 3;
  EXPECT_NEAR(jpeg.rgb[at], 200, 12);
  EXPECT_NEAR(jpeg.rgb[at + 1], 30, 12);
  EXPECT_NEAR(jpeg.rgb[at + 2], 30, 12);
}

TEST(ScreenShotTest, UnwritableTargetFails) {
  vlt::testing::TempDir dir;
  QWidget form;
  form.resize(20, 20);
  // A file named "blocker" stands where the folder must go, so the folder cannot be created and
  // the file cannot be opened.
  dir.WriteFile("blocker", "a file where the folder would go");
  EXPECT_FALSE(SaveScreenShot(&form, QString::fromStdString(dir.path()) + "/blocker/x.jpg", false));
  EXPECT_EQ(qivHourGlassCount.load(), 0);
}

}  // namespace
