// Volume enumeration: the local volumes that can be protected, by drive letter.
//
// Network drives, CD/DVD drives, drive letters that substitute a folder, and a second letter of
// a device already listed are left out. The result comes as drive names ("C:") and, for a
// list view, as one row per drive with five columns: Volume (the caption), Label, Type (the
// file system, or the drive type when the volume cannot be read), Total size and Free space
// ("<MiB> MB" or "Not Available"). Rows are added checked and without an image.
//
// The routine takes no lock of its own; the Control Center holds its volume list lock around
// the call. It reports no failure: a drive whose volume cannot be read is still listed.
#pragma once

#include <string>
#include <vector>

inline constexpr char16_t kVolumeNotAvailable[] = u"Not Available";

// One row of a report-style list view.
struct qivListRow {
  std::u16string caption;
  std::vector<std::u16string> subItems;
  bool checked = false;
  int imageIndex = -1;  // -1: no image
};

// What the routine needs of a list view. The Control Center's view implements it; tests and
// programs without a window use qivListRows.
class qivListView {
 public:
  virtual ~qivListView() = default;
  virtual void ClearRows() = 0;
  virtual void AddRow(const qivListRow& row) = 0;
};

// A list view that only keeps its rows.
class qivListRows : public qivListView {
 public:
  void ClearRows() override { rows.clear(); }
  void AddRow(const qivListRow& row) override { rows.push_back(row); }
  std::vector<qivListRow> rows;
};

// Lists the protectable volumes in drive letter order. When view is given, its rows are
// removed and one row per drive is added; when names is given, the drive names are appended.
// Either may be null; nothing else is changed.
void qivListVolumes(qivListView* view, std::vector<std::u16string>* names);
