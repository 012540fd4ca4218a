// Resolution of Windows paths onto Linux paths, and back.
#include "platform/files/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/base/text.h"
#include "platform/files/names.h"

namespace vlt {
namespace {

// Substitutes of substitutes are followed this deep; a loop ends here.
constexpr int kMaxSubstituteDepth = 8;

bool IsSep(char16_t c) {
  // Both slash kinds separate components, so "a/b" and "a\b" resolve the same way.
  return c == u'\\' || c == u'/';
}

// The next component of p from *pos on (separators skipped); false at the end.
bool NextComponent(std::u16string_view p, size_t* pos, std::u16string_view* comp) {
  // Runs of separators are skipped, so "a\\\b" gives "a" and "b" with no empty component between
  // them; at the end *pos is left at p.size().
  size_t i = *pos;
  while (i < p.size() && IsSep(p[i])) ++i;
  if (i >= p.size()) {
    *pos = i;
    return false;
  }
  size_t j = i;
  while (j < p.size() && !IsSep(p[j])) ++j;
  *comp = p.substr(i, j - i);
  *pos = j;
  return true;
}

bool HasRefusedChar(std::u16string_view name) {
  // Only plain ASCII reserved characters are refused; their private-use forms (U+F000 + c) pass
  // and become the character itself on Linux.
  for (char16_t c : name)
    if (c < 0x80 && IsWindowsReservedChar(c)) return true;
  return false;
}

void AppendName(std::u16string_view name, std::string* path) {
  // A root of "/" already ends in a slash, so the name is joined as "/a" and not "//a".
  if (path->empty() || path->back() != '/') path->push_back('/');
  AppendWindowsNameAsLinux(name, path);
}

// Appends the components of rest to out->path, removing "." and ".." (never above the root).
DWORD AppendComponents(std::u16string_view rest, bool allowReserved, LinuxPath* out) {
  size_t pos = 0;
  std::u16string_view comp;
  while (NextComponent(rest, &pos, &comp)) {
    if (comp == u".") continue;
    // ".." never climbs below rootLength: with root "/mnt/c" (length 6), "/mnt/c/a" goes back to
    // "/mnt/c", and "/mnt/c" itself stays.
    if (comp == u"..") {
      if (out->path.size() > out->rootLength) {
        size_t slash = out->path.rfind('/');
        out->path.resize(slash < out->rootLength ? out->rootLength : (slash == 0 ? 1 : slash));
      }
      continue;
    }
    // The refusal returns at once, so out->path may already hold the earlier components.
    if (!allowReserved && HasRefusedChar(comp)) return ERROR_INVALID_NAME;
    AppendName(comp, &out->path);
  }
  return ERROR_SUCCESS;
}

void SetRoot(std::string root, PathForm form, LinuxPath* out) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  out->path = std::move(root);
  out->rootLength = out->path.size();
  out->form = form;
}

// \\server\share\rest, given as "server\share\rest".
DWORD ResolveNetwork(const VolumeTable& table, std::u16string_view p, LinuxPath* out) {
  size_t pos = 0;
  std::u16string_view server, share;
  // Both a server and a share are needed; the share becomes part of the root, so ".." in the rest
  // cannot reach above it.
  if (!NextComponent(p, &pos, &server) || !NextComponent(p, &pos, &share)) return ERROR_BAD_NETPATH;
  for (auto name : {server, share}) {
    if (name == u"." || name == u"..") return ERROR_BAD_NETPATH;
    if (HasRefusedChar(name)) return ERROR_INVALID_NAME;
  }
  std::string root = table.networkRoot;
  AppendName(server, &root);
  AppendName(share, &root);
  SetRoot(root, PathForm::Network, out);
  return AppendComponents(p.substr(pos), false, out);
}

DWORD Resolve(const VolumeTable& table, std::u16string_view p, int depth, LinuxPath* out) {
  if (p.empty()) return ERROR_PATH_NOT_FOUND;
  // An embedded NUL is refused before any mapping.
  if (p.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_NAME;

  // Namespace prefixes: \\?\, \\.\ and \??\ lead to any of the other forms.
  if (p.size() >= 4 && IsSep(p[0]) &&
      ((IsSep(p[1]) && (p[2] == u'?' || p[2] == u'.')) || (p[1] == u'?' && p[2] == u'?')) &&
      IsSep(p[3])) {
    p.remove_prefix(4);
    // After the prefix, "UNC\server\share" is a network path; any other rest falls through to the
    // drive, device and Linux forms below.
    if (p.size() >= 4 && StartsWithNoCase(p, u"UNC") && IsSep(p[3]))
      return ResolveNetwork(table, p.substr(4), out);
    if (p.empty()) return ERROR_PATH_NOT_FOUND;
  }

  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) return ResolveNetwork(table, p.substr(2), out);

  if (p.size() >= 2 && p[1] == u':') {
    char16_t letter = ParseDriveLetter(p.substr(0, 2));
    const VolumeEntry* drive = letter ? table.FindLetter(letter) : nullptr;
    if (!drive) return ERROR_PATH_NOT_FOUND;
    if (drive->IsSubstitute()) {
      // Each step through a substitute adds one to depth, so substitutes that lead to each other
      // end here.
      if (depth >= kMaxSubstituteDepth) return ERROR_PATH_NOT_FOUND;
      LinuxPath base;
      DWORD rc = Resolve(table, drive->target, depth + 1, &base);
      if (rc != ERROR_SUCCESS) return rc;
      // The resolved target becomes the root, so ".." in the rest stops at the substitute's
      // target.
      SetRoot(base.path, PathForm::Drive, out);
    } else {
      SetRoot(drive->root, PathForm::Drive, out);
    }
    return AppendComponents(p.substr(2), false, out);
  }

  if (IsSep(p[0])) {
    size_t pos = 0;
    std::u16string_view first, device;
    // "\Device" with no following component is not a device path and resolves as the Linux path
    // "/Device".
    if (NextComponent(p, &pos, &first) && EqualsNoCase(first, u"Device") &&
        NextComponent(p, &pos, &device)) {
      if (EqualsNoCase(device, u"LanmanRedirector"))
        return ResolveNetwork(table, p.substr(pos), out);
      std::u16string name = u"\\Device\\";
      name += device;
      const VolumeEntry* drive = table.FindDevice(name);
      if (!drive) return ERROR_PATH_NOT_FOUND;
      SetRoot(drive->root, PathForm::Device, out);
      return AppendComponents(p.substr(pos), false, out);
    }
    // Other rooted paths are Linux paths, which may hold the characters that Windows forms refuse.
    SetRoot("/", PathForm::Linux, out);
    return AppendComponents(p, true, out);
  }

  // Relative: below the current directory, as a Linux path.
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return ERROR_PATH_NOT_FOUND;
  SetRoot("/", PathForm::Linux, out);
  // rootLength stays 1 from the "/" root, so ".." may climb above the current directory up to "/".
  out->path = cwd;
  return AppendComponents(p, true, out);
}

bool IsInside(std::string_view inner, std::string_view outer) {
  // Without the boundary check below, "/mnt/cd" would count as inside "/mnt/c".
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  return inner.substr(0, outer.size()) == outer &&
         (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// Appends the components of a relative Linux path as Windows names, each after a "\".
void AppendRelative(std::string_view rel, std::u16string* out) {
  size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && rel[i] == '/') ++i;
    if (i >= rel.size()) break;
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    out->push_back(u'\\');
    AppendLinuxNameAsWindows(rel.substr(i, j - i), out);
    i = j;
  }
}

}  // namespace

DWORD ResolvePathIn(const VolumeTable& table, std::u16string_view windowsPath, LinuxPath* out) {
  *out = LinuxPath{};
  return Resolve(table, windowsPath, 0, out);
}

DWORD ResolvePath(std::u16string_view windowsPath, LinuxPath* out) {
  auto table = CurrentVolumeTable();
  return ResolvePathIn(*table, windowsPath, out);
}

std::u16string WindowsPathOfIn(const VolumeTable& table, std::string_view linuxPath,
                               WindowsPathStyle style) {
  const VolumeEntry* best = nullptr;
  // The longest matching root wins, e.g. "/mnt/c/x" belongs to a drive at "/mnt/c" and not to one
  // at "/"; on equal lengths the first entry is kept.
  for (const auto& d : table.drives) {
    if (d.IsSubstitute() || !IsInside(linuxPath, d.root)) continue;
    if (!best || d.root.size() > best->root.size()) best = &d;
  }
  std::u16string out;
  if (best) {
    out = style == WindowsPathStyle::Drive ? best->DriveName() : best->target;
    std::string_view rel = best->root == "/" ? linuxPath : linuxPath.substr(best->root.size());
    AppendRelative(rel, &out);
    // When nothing was appended (the path is the root itself), a "\" is added, so "C:" becomes
    // "C:\".
    if (out.size() == (style == WindowsPathStyle::Drive ? 2 : best->target.size()))
      out.push_back(u'\\');
    return out;
  }
  std::string_view net = table.networkRoot;
  if (IsInside(linuxPath, net) && linuxPath.size() > net.size()) {
    std::u16string rel;
    AppendRelative(linuxPath.substr(net.size()), &rel);
    // rel is "\server\share..." now; a path above a share is no network path.
    if (std::count(rel.begin(), rel.end(), u'\\') >= 2) {
      out = style == WindowsPathStyle::Drive ? u"\\" : kNetworkDevice;
      return out + rel;
    }
  }
  // Paths outside every volume keep their "/" separators and only have each component mapped, e.g.
  // "/tmp/a:b" gives "/tmp/a" + U+F03A + "b".
  for (size_t i = 0; i < linuxPath.size();) {
    size_t j = linuxPath.find('/', i);
    if (j == std::string_view::npos) j = linuxPath.size();
    AppendLinuxNameAsWindows(linuxPath.substr(i, j - i), &out);
    if (j < linuxPath.size()) out.push_back(u'/');
    i = j + 1;
  }
  return out;
}

std::u16string WindowsPathOf(std::string_view linuxPath, WindowsPathStyle style) {
  auto table = CurrentVolumeTable();
  return WindowsPathOfIn(*table, linuxPath, style);
}

bool IsLinuxDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links; any stat failure counts as not a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vlt
