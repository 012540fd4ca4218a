// errno to Windows error codes, and the message table of the system's error texts.
#include "platform/files/errors.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/base/text.h"
#include "platform/files/paths.h"

namespace vlt {
namespace {

// lstat does not follow a link, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A missing name: which part is missing decides the code.
DWORD MissingCode(FileOp op, const LinuxPath* path) {
  // Without a path only the operation decides: Enumerate gives 3, anything else 2.
  if (!path) return op == FileOp::Enumerate ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  // The volume directory itself is missing: a network form gives 53 and any other non-Linux form
  // 21. A Linux form falls through to the checks below.
  if (!IsLinuxDirectory(path->root())) {
    if (path->form == PathForm::Network) return ERROR_BAD_NETPATH;
    if (path->form != PathForm::Linux) return ERROR_NOT_READY;
  }
  // For these operations the missing name is a folder (for CreateDirectory, the parent), so the
  // code is 3 whatever the parent is.
  if (op == FileOp::Enumerate || op == FileOp::CreateDirectory) return ERROR_PATH_NOT_FOUND;
  if (path->isRoot()) return ERROR_PATH_NOT_FOUND;
  size_t slash = path->path.rfind('/');
  // The parent is the text before the last slash, and a slash at 0 means "/". For "/data/x/y", if
  // "/data/x" is a directory, only the last name is missing (2); otherwise a folder on the way is
  // missing (3).
  std::string parent = slash == 0 ? "/" : path->path.substr(0, slash);
  return IsLinuxDirectory(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// One row of the message table; FormatSystemMessage takes the first row whose code matches.
struct Message {
  DWORD code;
  const char16_t* text;
};

// The texts of the codes this system meets. Each ends as the system formats it.
constexpr Message kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"The function is not valid here.\r\n"},
    {2, u"The file cannot be found.\r\n"},
    {3, u"The path cannot be found.\r\n"},
    {4, u"Too many files are open.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is not valid.\r\n"},
    {8, u"There is not enough memory to complete this operation.\r\n"},
    {13, u"The data is not valid.\r\n"},
    {14, u"There is not enough memory to complete this operation.\r\n"},
    {15, u"The drive cannot be found.\r\n"},
    {16, u"The directory cannot be removed.\r\n"},
    {17, u"The file cannot be moved to a different disk drive.\r\n"},
    {18, u"There are no more files.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The file is in use by another process.\r\n"},
    {38, u"The end of the file has been reached.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {65, u"Network access is denied.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The file name, directory name, or volume label syntax is incorrect.\r\n"},
    {144, u"The directory is not the root directory of a volume.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The path name is not valid.\r\n"},
    {170, u"The resource is in use.\r\n"},
    {183, u"A file or folder of that name already exists.\r\n"},
    {206, u"The file name or extension is too long.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"The caller does not own the mutex.\r\n"},
    {317, u"The system cannot find message text for this message number.\r\n"},
    {740, u"The requested operation requires elevation.\r\n"},
    {998, u"Invalid access to a memory location.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key cannot be opened.\r\n"},
    {1012, u"The configuration registry key cannot be read.\r\n"},
    {1013, u"The configuration registry key cannot be written.\r\n"},
    {1016, u"An I/O operation on the registry failed.\r\n"},
    {1018, u"The registry key has been marked for deletion.\r\n"},
    {1056, u"An instance of the service is already running.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1072, u"The specified service has been marked for deletion.\r\n"},
    {1073, u"The specified service already exists.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1155, u"No application is associated with the specified file for this operation.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1300, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1307, u"This security ID may not be assigned as the owner of this object.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
};

}  // namespace

// Only ENOENT and ENOTDIR look at the file system; every other errno maps by value and by op.
DWORD WinErrorFromErrno(int err, FileOp op, const LinuxPath* path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return MissingCode(op, path);
    case ENOTDIR:
      // If the named path exists, the directory being removed is a file (267); otherwise a folder
      // on the way is not a folder (3).
      if (op == FileOp::RemoveDirectory && path && Exists(path->path)) return ERROR_DIRECTORY;
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      // rmdir may report a non-empty folder as EEXIST as well as ENOTEMPTY, so for RemoveDirectory
      // both give 145.
      if (op == FileOp::RemoveDirectory) return ERROR_DIR_NOT_EMPTY;
      return op == FileOp::CreateFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      // On rename, ENOTEMPTY means the target is a non-empty folder, which Windows reports as the
      // name being taken.
      return op == FileOp::Rename ? ERROR_ALREADY_EXISTS : ERROR_DIR_NOT_EMPTY;
    // A directory named where a file was expected, as in DeleteFile, is reported as access denied.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    // Here a link loop becomes 1921; WalkError maps the same errno to 3 for its walk.
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
    case ENOTCONN:
    case ESTALE:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    // A file too large for the file system is reported like a full disk.
    case EFBIG:
      return ERROR_DISK_FULL;
    // Any errno not listed still yields a Windows code, never 0.
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD FormatSystemMessage(DWORD code, std::u16string* text) {
  // Cleared first, so that a code without a text leaves it empty.
  text->clear();
  // An HRESULT made of a Windows error code has that code's text.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  // A linear scan of an unsorted table; codes 8 and 14 share one text.
  for (const auto& m : kMessages) {
    if (m.code == code) {
      *text = m.text;
      return ERROR_SUCCESS;
    }
  }
  // A miss returns 317, which has a text of its own in the table.
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace vlt
