// Screenshots of windows, saved as JPEG files.
#pragma once

#include <QString>

class QWidget;

// The user's own folder for screenshots (this system's folder in the user's configuration
// directory). Screenshots never go to the program's folder, which belongs to the system.
QString qivScreenShotFolder();

// The file a screenshot goes to. With useDefaultName: the user's screenshot folder,
// "ScreenShots" and the form's name with ".jpg". The file's own name is lower-cased and loses every
// "&" (a page caption "&Main" gives main.jpg); "\" separates folders as well as "/".
QString qivScreenShotFileName(const QWidget* form, const QString& fileName, bool useDefaultName);

// Saves a picture of form, one pixel wider and higher than the window, as a JPEG file; creates
// the file's folder and its missing parents. False when the window has no size or the file cannot
// be written.
bool SaveScreenShot(QWidget* form, const QString& fileName, bool useDefaultName);

// Encodes an RGB888 image as JPEG (quality 90). False on an encoder error.
bool qivEncodeJpeg(const class QImage& image, QByteArray* out);
