// vaultinectl bin: the bins of the volumes from the command line.
//
//   bin list [X:|PATH] [--user U] [--since T] [--json]
//   bin recover ENTRY... | --match MASK [X:|PATH] [--to DIR] [--overwrite|--rename]
//   bin purge ENTRY... | --match MASK | --older-than AGE [X:|PATH] [--dry-run]
//
// X: is a drive (its bin), PATH a Linux folder: a folder of a bin (its entries at any depth) or a
// folder of a volume (the entries deleted from it or below it). Without either, every declared
// volume's bin. ENTRY is an entry's path in a bin as list shows it. T and AGE are a UTC date
// ("2024-06-01", "2024-06-01T12:00") or an age ("30d", "12h", "45m").
//
// Each works as root on every bin, and as a user on what the file system lets the user reach
// (the bin's folders take the owner and mode of the folders they mirror).
// Exit codes: 0 done, 1 some entry failed or none matched, 2 bad usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "common/qivBinEntries.h"
#include "common/qivFilterClient.h"
#include "common/qivMaintenancePass.h"
#include "platform/base/text.h"
#include "platform/clock/clock.h"
#include "platform/files/paths.h"
#include "platform/files/volume_table.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

constexpr char kUsage[] =
    "bin list [X:|PATH] [--user U] [--since T] [--json] | "
    "bin recover ENTRY... | --match MASK [X:|PATH] [--to DIR] [--overwrite|--rename] | "
    "bin purge ENTRY... | --match MASK | --older-than AGE [X:|PATH] [--dry-run]";

int Usage() {
  return Fail(std::string("usage: vaultinectl ") + kUsage, 2);
}

std::string U8(const std::u16string& s) {
  return vlt::Utf16ToUtf8(s);
}

// A recovery target as a Linux path (its own text when it resolves to none).
std::string LinuxTarget(const std::u16string& target) {
  vlt::LinuxPath linux;
  return vlt::ResolvePath(target, &linux) == 0 ? linux.path : U8(target);
}

double UtcNow() {
  return vlt::FileTimeToDateTime(static_cast<int64_t>(vlt::SystemClock().SystemTime()));
}

vlt::VAULTINE_CONFIG StoredRecord() {
  vlt::VAULTINE_CONFIG record{};
  if (qivLoadConfig(record) != vlt::ERROR_SUCCESS)
    record = vlt::BuildConfigRecord(vlt::ConfigInputs{});
  return record;
}

// Where the entries are looked for.
struct Scope {
  std::u16string drive;         // empty: every declared drive
  std::u16string binFolder;     // a folder of the bin (Windows form), or empty
  std::u16string volumeFolder;  // a folder of the volume whose deleted files are meant, or empty
};

bool ParseScope(const std::string& arg, const vlt::VAULTINE_CONFIG& record, Scope* scope,
                std::string* reason) {
  const auto table = vlt::CurrentVolumeTable();
  if (arg.size() == 2 && arg[1] == ':') {
    const vlt::VolumeEntry* e = table->FindLetter(vlt::ParseDriveLetter(vlt::Utf8ToUtf16(arg)));
    if (!e) return *reason = "no such drive: " + arg, false;
    scope->drive = e->DriveName();
    return true;
  }
  if (arg.empty() || arg[0] != '/') return *reason = "not a drive or a Linux folder: " + arg, false;
  std::u16string windows = vlt::WindowsPathOf(arg, vlt::WindowsPathStyle::Drive);
  while (windows.size() > 3 && windows.back() == u'\\') windows.pop_back();
  if (windows.size() < 2 || windows[1] != u':')
    return *reason = arg + " is on no declared volume", false;
  scope->drive = windows.substr(0, 2);
  const std::u16string bin = qivBinDirectoryFor(scope->drive, record);
  std::vector<std::u16string> bins{bin};
  if (!bin.empty()) {
    for (std::u16string& other : qivMountBinDirectories(scope->drive, bin))
      bins.push_back(std::move(other));
  }
  auto inBin = [&](const std::u16string& b) {
    return !b.empty() && (windows == b || windows.starts_with(b + u"\\"));
  };
  if (std::any_of(bins.begin(), bins.end(), inBin))
    scope->binFolder = windows;
  else
    scope->volumeFolder = windows.size() == 2 ? windows + u"\\" : windows;
  return true;
}

// Calls visit with each entry within the scope.
void ForEachEntry(const Scope& scope, const vlt::VAULTINE_CONFIG& record,
                  const std::function<void(qivBinEntry&)>& visit) {
  std::vector<std::u16string> drives;
  if (!scope.drive.empty()) {
    drives.push_back(scope.drive);
  } else {
    for (const auto& d : vlt::CurrentVolumeTable()->drives)
      if (!d.IsSubstitute()) drives.push_back(d.DriveName());
  }
  std::u16string prefix = scope.volumeFolder;
  if (!prefix.empty() && prefix.back() != u'\\') prefix.push_back(u'\\');
  const std::u16string separators = record.separationChar.Get();
  for (const std::u16string& drive : drives) {
    const std::u16string own = qivBinDirectoryFor(drive, record);
    if (own.empty()) continue;
    // The volume's bin, then those at the tops of other mounts below it.
    std::vector<std::u16string> bins{own};
    for (std::u16string& other : qivMountBinDirectories(drive, own))
      bins.push_back(std::move(other));
    for (const std::u16string& bin : bins) {
      const std::u16string& folder = scope.binFolder;
      if (!folder.empty() && folder != bin && !folder.starts_with(bin + u"\\")) continue;
      qivForEachBinEntry(drive, bin, folder.empty() ? bin : folder, separators,
                         [&](qivBinEntry& e) {
                           if (prefix.empty() || e.originalPath.starts_with(prefix)) visit(e);
                         });
    }
  }
}

// Appends s to out as a JSON string: quotes, backslashes and control characters escaped, the
// runs between them copied whole.
void AppendJson(const std::string& s, std::string* out) {
  out->push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s, run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out->append(esc);
    }
  }
  out->append(s, run, std::string::npos);
  out->push_back('"');
}

int List(const Args& a) {
  const vlt::VAULTINE_CONFIG record = StoredRecord();
  Scope scope;
  bool json = false;
  std::string user;
  double since = -1e300;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--json") {
      json = true;
    } else if (a[i] == "--user" && hasValue) {
      user = a[++i];
    } else if (a[i] == "--since" && hasValue) {
      if (!qivParseTimeOrAge(a[++i], UtcNow(), &since))
        return Fail("not a date or an age: " + a[i], 2);
    } else if (a[i][0] != '-') {
      std::string reason;
      if (!ParseScope(a[i], record, &scope, &reason)) return Fail(reason);
    } else {
      return Usage();
    }
  }
  // Written out in pieces as the bin is walked: a bin of any size lists in little memory.
  std::string out;
  out.reserve(1 << 17);
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  if (json) out += "[";
  bool first = true;
  size_t unknownUser = 0;  // entries that do not record who deleted them
  qivDeletingUsers users;
  const std::string noUser;
  ForEachEntry(scope, record, [&](qivBinEntry& e) {
    if (e.decoded ? e.deletedUtc < since : since > -1e300) return;
    // The user's login name, or the uid in digits when it has none.
    const std::string& who = e.deletingUid ? users.NameUtf8(*e.deletingUid) : noUser;
    if (!user.empty()) {
      if (!e.deletingUid) {
        ++unknownUser;
        return;
      }
      // --user takes a login name or a uid.
      if (who != user && std::to_string(*e.deletingUid) != user) return;
    }
    const std::string time = e.decoded ? qivUtcTimeText(e.deletedUtc) : "";
    if (json) {
      out += first ? "\n" : ",\n";
      out += "{\"entry\":";
      AppendJson(e.linuxEntryPath, &out);
      out += ",\"name\":";
      AppendJson(e.linuxName, &out);
      out += ",\"path\":";
      AppendJson(e.linuxOriginalPath, &out);
      out += ",\"windowsPath\":";
      AppendJson(U8(e.originalPath), &out);
      out += ",\"size\":";
      out += std::to_string(e.size);
      out += ",\"deleted\":";
      if (e.decoded)
        AppendJson(time, &out);
      else
        out += "null";
      out += ",\"process\":";
      if (e.decoded)
        AppendJson(U8(e.process), &out);
      else
        out += "null";
      out += ",\"user\":";
      if (who.empty())
        out += "null";
      else
        AppendJson(who, &out);
      out += "}";
    } else {
      out += (e.decoded ? time : std::string("-")) + "\t" + std::to_string(e.size) + "\t" +
             (e.decoded ? U8(e.process) : "-") + "\t" + (who.empty() ? "-" : who) + "\t" +
             e.linuxOriginalPath + "\t" + U8(e.originalPath) + "\t" + e.linuxEntryPath + "\n";
    }
    first = false;
    if (out.size() > (1 << 16)) flush();
  });
  if (json) out += first ? "]\n" : "\n]\n";
  flush();
  if (unknownUser)
    std::fprintf(
        stderr, "vaultinectl: %zu entries do not record who deleted them; --user leaves them out\n",
        unknownUser);
  return 0;
}

// The entries an ENTRY list or a selection names.
struct Selection {
  std::vector<qivBinEntry> entries;
  int failures = 0;  // named entries that could not be found
};

// Parses the arguments shared by recover and purge; what is left over goes to *rest.
bool Select(const Args& a, const vlt::VAULTINE_CONFIG& record, bool allowAge, Selection* sel,
            Args* rest, int* usage) {
  Scope scope;
  std::u16string mask;
  double olderThan = 0;
  bool byAge = false;
  std::vector<std::string> positional;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--match" && hasValue) {
      mask = vlt::Utf8ToUtf16(a[++i]);
    } else if (allowAge && a[i] == "--older-than" && hasValue) {
      if (!qivParseTimeOrAge(a[++i], UtcNow(), &olderThan)) {
        *usage = Fail("not a date or an age: " + a[i], 2);
        return false;
      }
      byAge = true;
    } else if (a[i] == "--to" && hasValue) {
      rest->push_back(a[i]);
      rest->push_back(a[++i]);
    } else if (a[i].rfind("--", 0) == 0) {
      rest->push_back(a[i]);
    } else {
      positional.push_back(a[i]);
    }
  }
  // With a selection the one positional argument is where to look; otherwise each names an
  // entry.
  const bool selecting = !mask.empty() || byAge;
  std::vector<std::string> named;
  if (selecting) {
    if (positional.size() > 1) {
      *usage = Usage();
      return false;
    }
    std::string reason;
    if (!positional.empty() && !ParseScope(positional[0], record, &scope, &reason)) {
      *usage = Fail(reason);
      return false;
    }
  } else {
    named = positional;
  }
  if (named.empty() && !selecting) {
    *usage = Usage();
    return false;
  }
  for (const std::string& path : named) {
    qivBinEntry e;
    std::string reason;
    if (qivFindBinEntry(vlt::Utf8ToUtf16(path), record, &e, &reason)) {
      sel->entries.push_back(std::move(e));
    } else {
      std::fprintf(stderr, "vaultinectl: %s: %s\n", path.c_str(), reason.c_str());
      ++sel->failures;
    }
  }
  if (named.empty()) {
    ForEachEntry(scope, record, [&](qivBinEntry& e) {
      if (!mask.empty() && !qivEntryMatches(e, mask)) return;
      // Entries without a readable time are never taken for old ones.
      if (byAge && (!e.decoded || e.deletedUtc >= olderThan)) return;
      sel->entries.push_back(std::move(e));
    });
  }
  return true;
}

int Recover(const Args& a) {
  const vlt::VAULTINE_CONFIG record = StoredRecord();
  Selection sel;
  Args rest;
  int usage = 0;
  if (!Select(a, record, false, &sel, &rest, &usage)) return usage;
  std::string to;
  qivRecoverConflict conflict = qivRecoverConflict::Skip;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--to" && i + 1 < rest.size()) {
      to = rest[++i];
    } else if (rest[i] == "--overwrite" && conflict == qivRecoverConflict::Skip) {
      conflict = qivRecoverConflict::Overwrite;
    } else if (rest[i] == "--rename" && conflict == qivRecoverConflict::Skip) {
      conflict = qivRecoverConflict::Rename;
    } else {
      return Usage();
    }
  }
  if (!to.empty() && to[0] != '/' && !(to.size() >= 3 && to[1] == ':'))
    return Fail("--to needs a full path: " + to, 2);
  if (sel.entries.empty() && !sel.failures) std::printf("no entry matches\n");
  int failures = sel.failures;
  for (const qivBinEntry& e : sel.entries) {
    // Back to the folder it was deleted from, or into the folder --to names.
    std::u16string folder = e.originalPath.substr(0, e.originalPath.rfind(u'\\'));
    if (!to.empty()) {
      folder = vlt::Utf8ToUtf16(to);
      while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\'))
        folder.pop_back();
    }
    const RecoverOutcome out = qivRecoverBinEntry(e, folder, to.empty(), conflict);
    if (out.kind == RecoverOutcome::kRecovered) {
      std::printf("recovered: %s -> %s\n", e.linuxEntryPath.c_str(),
                  LinuxTarget(out.target).c_str());
      if (!out.afterMove) continue;
    }
    ++failures;
    if (out.kind == RecoverOutcome::kKeptByChoice)
      std::fprintf(stderr,
                   "vaultinectl: %s: %s exists; kept in the bin (--overwrite or --rename to "
                   "recover it anyway)\n",
                   e.linuxEntryPath.c_str(), LinuxTarget(out.target).c_str());
    else
      std::fprintf(stderr, "vaultinectl: %s: %s: %s\n", e.linuxEntryPath.c_str(),
                   LinuxTarget(out.target).c_str(), U8(OutcomeReason(out)).c_str());
  }
  return failures ? 1 : 0;
}

int Purge(const Args& a) {
  const vlt::VAULTINE_CONFIG record = StoredRecord();
  Selection sel;
  Args rest;
  int usage = 0;
  if (!Select(a, record, true, &sel, &rest, &usage)) return usage;
  bool dryRun = false;
  for (const std::string& r : rest) {
    if (r != "--dry-run") return Usage();
    dryRun = true;
  }
  int failures = sel.failures;
  size_t purged = 0;
  std::vector<std::u16string> bins;
  for (const qivBinEntry& e : sel.entries) {
    if (dryRun) {
      std::printf("would purge: %s\n", e.linuxEntryPath.c_str());
      ++purged;
      continue;
    }
    const vlt::DWORD rc = qivPurgeBinEntry(e);
    if (rc == vlt::ERROR_SUCCESS) {
      std::printf("purged: %s\n", e.linuxEntryPath.c_str());
      ++purged;
      // The bin the entry was in: the drive's own, or one at the top of another mount.
      if (std::find(bins.begin(), bins.end(), e.binDir) == bins.end()) bins.push_back(e.binDir);
    } else {
      ++failures;
      std::fprintf(stderr, "vaultinectl: %s: not purged (error %u)\n", e.linuxEntryPath.c_str(),
                   static_cast<unsigned>(rc));
    }
  }
  // The folders the purge left empty go too, as after a maintenance pass.
  for (const std::u16string& bin : bins) qivRemoveEmptyBinFolders(bin);
  std::printf("%s %zu %s\n", dryRun ? "would purge" : "purged", purged,
              purged == 1 ? "entry" : "entries");
  return failures ? 1 : 0;
}

int Bin(const Args& a) {
  if (a.empty()) return Usage();
  if (a[0] == "list") return List(a);
  if (a[0] == "recover") return Recover(a);
  if (a[0] == "purge") return Purge(a);
  return Usage();
}

const VaultinectlCommand kBin("bin", kUsage, Bin);

}  // namespace
}  // namespace vaultinectl
