// Window screenshots, encoded with libjpeg.
#include "common/desktop/qivScreenShot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QWidget>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "common/qivErrors.h"
#include "platform/base/machine.h"

namespace {

// libjpeg reports errors through error_exit, which must not return: jump back to the encoder.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void OnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Only plain C objects live in this function, so that the jump leaves nothing behind.
bool Encode(const unsigned char* pixels, int width, int height, int stride, unsigned char** data,
            unsigned long* size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnJpegError;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, data, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool qivEncodeJpeg(const QImage& image, QByteArray* out) {
  QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  bool ok = Encode(rgb.constBits(), rgb.width(), rgb.height(), static_cast<int>(rgb.bytesPerLine()),
                   &data, &size);
  if (ok) *out = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::free(data);  // the memory destination's buffer is the caller's, from malloc
  return ok;
}

QString qivScreenShotFolder() {
  return QString::fromStdString(vlt::UserConfigDir());
}

QString qivScreenShotFileName(const QWidget* form, const QString& fileName, bool useDefaultName) {
  QString path = useDefaultName ? qivScreenShotFolder() + QStringLiteral("/ScreenShots/") +
                                      form->objectName() + QStringLiteral(".jpg")
                                : fileName;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Only the file's own name changes: the folders are taken as they are on a case-sensitive
  // file system.
  int slash = static_cast<int>(path.lastIndexOf(QLatin1Char('/')));
  QString name = path.mid(slash + 1).toLower();
  name.remove(QLatin1Char('&'));
  return path.left(slash + 1) + name;
}

bool SaveScreenShot(QWidget* form, const QString& fileName, bool useDefaultName) {
  if (!form || form->width() <= 0 || form->height() <= 0) return false;
  const QString path = qivScreenShotFileName(form, fileName, useDefaultName);
  // The user's own folder may not exist yet either.
  QDir().mkpath(QFileInfo(path).absolutePath());
  qivCursorHourGlass();
  QImage picture(form->width() + 1, form->height() + 1, QImage::Format_RGB888);
  picture.fill(form->palette().color(QPalette::Window));
  {
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, form->grab());
  }
  QByteArray jpeg;
  bool ok = qivEncodeJpeg(picture, &jpeg);
  if (ok) {
    QSaveFile file(path);
    ok = file.open(QIODevice::WriteOnly) && file.write(jpeg) == jpeg.size() && file.commit();
  }
  qivCursorRestore();
  return ok;
}
