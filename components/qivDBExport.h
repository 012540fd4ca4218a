// The view export: what TQivDbView::ExportContents writes, and its helpers.
//
// ExportContents writes the rows of a record view, as the list shows them and in its order,
// into a text file laid out in columns: every cell fitted to its column's width and followed by
// the separator, lines ended by CR LF, in UTF-8 (the system code page) without byte-order mark.
// A column is as wide as its longest exported cell, at least as wide as its caption and at
// most kExportMaxColumnWidth; data cells may be cut to maxCharsPerField.
#pragma once

#include <QString>

inline constexpr char kExportEmptyMessage[] = "View is empty, there is nothing to export";
inline constexpr int kExportMaxColumnWidth = 256;

// The text fitted to width characters: a longer text keeps its first width - 1 characters and
// gets one blank, a shorter one is padded with blanks. A cut never splits a surrogate pair (the
// pair goes, one more blank keeps the width). Width 0 or less gives the empty text.
QString qivExportFitText(const QString& text, int width);
