#include "default_client/platform/xdg.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "default_client/platform/key_file.hpp"
#include "support/desktop_entry.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace velmora::default_client::platform {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kDefaultGroup = "Default Applications";
constexpr std::string_view kAddedGroup = "Added Associations";
constexpr std::string_view kRemovedGroup = "Removed Associations";
constexpr std::string_view kEntryGroup = "Desktop Entry";
// Marks the entry make_default wrote for a build that is run in place, so that it may follow
// the executable later; an entry installed by `make install` or a package is never rewritten.
constexpr std::string_view kGeneratedKey = "X-Velmora-Generated";

// The platform's name in the user-facing texts of this role.
constexpr std::string_view kPlatformName = "Linux";

std::unexpected<Error> could_not_set(int errnum) {
  return fail(std::string(kPlatformName) + " could not set Velmora as the default client (error " +
              std::to_string(-errnum) + ")");
}

std::optional<fsys::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fsys::path(v);
}

std::vector<fsys::path> absolute_list_env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string_view list = v && v[0] ? std::string_view(v) : fallback;
  std::vector<fsys::path> out;
  while (true) {
    auto colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (!item.empty() && item.front() == '/') out.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

fsys::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return fsys::path(found->pw_dir);
  return {};
}

// 0, or the errno of the failure; `target` is left as it was when anything fails.
int read_text(const fsys::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Writes `bytes` beside `target` and renames the copy over it, forcing data and folder entry
// to stable storage. Returns 0 or the errno of the failed step; the temporary file is removed.
int write_atomically(const fsys::path& target, std::string_view bytes, mode_t mode) {
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += uuid_v4_simple();
  name += ".tmp";
  fsys::path tmp = target.parent_path() / name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = errno;  // the umask must not narrow a kept mode
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

int make_dirs(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

std::vector<fsys::path> mimeapps_files(const XdgDirs& dirs) {
  std::vector<fsys::path> files;
  auto add = [&](const fsys::path& dir) {
    if (!dir.is_absolute()) return;
    for (const auto& desktop : dirs.desktops) files.push_back(dir / (desktop + "-mimeapps.list"));
    files.push_back(dir / "mimeapps.list");
  };
  add(dirs.config_home);
  for (const auto& d : dirs.config_dirs) add(d);
  add(dirs.data_home / "applications");
  for (const auto& d : dirs.data_dirs) add(d / "applications");
  return files;
}

std::vector<fsys::path> application_dirs(const XdgDirs& dirs) {
  std::vector<fsys::path> out;
  if (dirs.data_home.is_absolute()) out.push_back(dirs.data_home / "applications");
  for (const auto& d : dirs.data_dirs) out.push_back(d / "applications");
  return out;
}

std::optional<KeyFile> load(const fsys::path& path) {
  std::string text;
  if (read_text(path, text) != 0) return std::nullopt;
  return KeyFile::parse(text);
}

// The file of desktop id `id` under `dir`: "a-b.desktop" may live at a-b.desktop or a/b.desktop.
std::optional<fsys::path> resolve_id(const fsys::path& dir, std::string_view id, int depth = 0) {
  std::error_code ec;
  fsys::path direct = dir / std::string(id);
  if (fsys::is_regular_file(direct, ec)) return direct;
  if (depth >= 8) return std::nullopt;
  for (std::size_t dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
    fsys::path sub = dir / std::string(id.substr(0, dash));
    if (fsys::is_directory(sub, ec)) {
      if (auto found = resolve_id(sub, id.substr(dash + 1), depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// The first desktop entry of `id` in precedence order; it hides every later one.
std::optional<fsys::path> find_entry(const XdgDirs& dirs, std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || !id.ends_with(".desktop")) return std::nullopt;
  for (const auto& dir : application_dirs(dirs)) {
    if (auto found = resolve_id(dir, id)) return found;
  }
  return std::nullopt;
}

// An entry counts once it describes something to run; Hidden=true means deleted.
bool entry_is_installed(const KeyFile& entry) {
  bool describes_app = entry.get(kEntryGroup, "Type") || entry.get(kEntryGroup, "Exec");
  return describes_app && entry.get(kEntryGroup, "Hidden") != "true";
}

bool is_installed(const XdgDirs& dirs, std::string_view id) {
  auto path = find_entry(dirs, id);
  if (!path) return false;
  auto entry = load(*path);
  return entry && entry_is_installed(*entry);
}

// Desktop ids whose entries list `type` in MimeType, in precedence order (ids sorted within
// one folder); an id seen in an earlier folder hides later entries of the same id.
std::vector<std::string> entries_listing(const XdgDirs& dirs, std::string_view type) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& dir : application_dirs(dirs)) {
    std::map<std::string, fsys::path> ids;
    std::error_code ec;
    fsys::recursive_directory_iterator it(dir, fsys::directory_options::skip_permission_denied, ec), end;
    for (std::size_t visited = 0; !ec && it != end && visited < 100000; it.increment(ec), ++visited) {
      if (it.depth() > 8) {
        it.disable_recursion_pending();
        continue;
      }
      const fsys::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id;
      for (const auto& part : p.lexically_relative(dir)) {
        if (!id.empty()) id += '-';
        id += part.native();
      }
      ids.emplace(std::move(id), p);
    }
    for (const auto& [id, path] : ids) {
      if (!seen.insert(id).second) continue;
      auto entry = load(path);
      if (!entry || !entry_is_installed(*entry)) continue;
      auto types = entry->get_list(kEntryGroup, "MimeType");
      if (std::ranges::find(types, type) != types.end()) out.push_back(id);
    }
  }
  return out;
}

// Writes our desktop entry into the user's applications folder when none is installed, or
// when the one there is ours from an earlier run in place and names another executable.
int ensure_desktop_entry(const XdgDirs& dirs, const fsys::path& executable) {
  fsys::path user_entry = dirs.data_home / "applications" / std::string(kDesktopId);
  auto exec = exec_line(executable);
  if (!exec) return EINVAL;
  if (auto existing = find_entry(dirs, kDesktopId)) {
    auto entry = load(*existing);
    bool ours_in_place = entry && *existing == user_entry && entry->get(kEntryGroup, kGeneratedKey) == "true";
    if (!ours_in_place || entry->get(kEntryGroup, "Exec") == *exec) return 0;
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + std::string(identity::kProductName) + "\n"
      "Comment=A minimal, native BitTorrent client from Velmora\n"
      "Exec=" + *exec + "\n"
      "Icon=" + std::string(identity::kAppId) + "\n"
      "Terminal=false\n"
      "Categories=Network;FileTransfer;P2P;\n"
      "MimeType=x-scheme-handler/magnet;application/x-bittorrent;application/x-torrent;\n"
      "StartupNotify=true\n"
      "Actions=Quit;\n" +
      std::string(kGeneratedKey) + "=true\n"
      "\n"
      "[Desktop Action Quit]\n"
      "Name=Quit\n"
      "Exec=" + exec->substr(0, exec->rfind(" %U")) + " --quit\n";
  if (int e = make_dirs(user_entry.parent_path())) return e;
  return write_atomically(user_entry, text, 0644);
}

}  // namespace

XdgDirs XdgDirs::from_environment() {
  XdgDirs dirs;
  fsys::path home = home_dir();
  // Without a home there is no user folder at all (rather than one relative to the cwd).
  dirs.config_home = absolute_env("XDG_CONFIG_HOME").value_or(home.empty() ? home : home / ".config");
  dirs.config_dirs = absolute_list_env("XDG_CONFIG_DIRS", "/etc/xdg");
  dirs.data_home = absolute_env("XDG_DATA_HOME").value_or(home.empty() ? home : home / ".local/share");
  dirs.data_dirs = absolute_list_env("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
  if (const char* desktop = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view list(desktop);
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string name(list.substr(0, colon));
      std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      if (!name.empty() && name.find('/') == std::string::npos) dirs.desktops.push_back(std::move(name));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::optional<std::string> handler_for(const XdgDirs& dirs, std::string_view type) {
  std::vector<std::pair<fsys::path, KeyFile>> files;
  for (const auto& path : mimeapps_files(dirs)) {
    if (auto file = load(path)) files.emplace_back(path, std::move(*file));
  }
  for (const auto& [path, file] : files) {
    for (const auto& id : file.get_list(kDefaultGroup, type)) {
      if (is_installed(dirs, id)) return id;
    }
  }
  // No usable default: the most preferred association. Removals apply to later files only.
  std::set<std::string> removed;
  for (const auto& [path, file] : files) {
    for (const auto& id : file.get_list(kAddedGroup, type)) {
      if (!removed.contains(id) && is_installed(dirs, id)) return id;
    }
    for (auto& id : file.get_list(kRemovedGroup, type)) removed.insert(std::move(id));
  }
  for (const auto& id : entries_listing(dirs, type)) {
    if (!removed.contains(id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> handler_for(std::string_view type) {
  return handler_for(XdgDirs::from_environment(), type);
}

DefaultClientStatus status(const XdgDirs& dirs) {
  DefaultClientStatus s;
  s.supported = true;
  s.current_handler = handler_for(dirs, kPublicType);
  if (!s.current_handler) s.current_handler = handler_for(dirs, kOwnType);
  s.is_default = s.current_handler && *s.current_handler == kDesktopId;
  return s;
}

Result<DefaultClientStatus> make_default(const XdgDirs& dirs, const fsys::path& executable) {
  if (!dirs.config_home.is_absolute() || !dirs.data_home.is_absolute()) return could_not_set(ENOENT);
  if (int e = ensure_desktop_entry(dirs, executable)) return could_not_set(e);

  // A mimeapps.list that is a link (dotfile managers) is edited where it points.
  fsys::path list = dirs.config_home / "mimeapps.list";
  std::error_code ec;
  if (fsys::is_symlink(list, ec)) {
    fsys::path resolved = fsys::weakly_canonical(list, ec);
    if (!ec) list = resolved;
  }
  std::string text;
  mode_t mode = 0644;
  if (int e = read_text(list, text)) {
    if (e != ENOENT) return could_not_set(e);
  } else if (struct stat st; ::stat(list.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }

  KeyFile file = KeyFile::parse(text);
  const std::string ours(kDesktopId);
  for (std::string_view type : {kPublicType, kOwnType}) {
    file.set_list(kDefaultGroup, type, {ours});
    auto added = file.get_list(kAddedGroup, type);
    std::erase(added, ours);
    added.insert(added.begin(), ours);
    file.set_list(kAddedGroup, type, added);
    auto removed = file.get_list(kRemovedGroup, type);
    if (std::erase(removed, ours) > 0) {
      if (removed.empty()) file.remove(kRemovedGroup, type);
      else file.set_list(kRemovedGroup, type, removed);
    }
  }
  if (int e = make_dirs(list.parent_path())) return could_not_set(e);
  if (int e = write_atomically(list, file.text(), mode)) return could_not_set(e);

  DefaultClientStatus after = status(dirs);
  if (!after.is_default) return fail(std::string(kPlatformName) + " did not accept the default-client change");
  return after;
}

Result<fsys::path> running_executable() {
  std::error_code ec;
  fsys::path exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error(ec.value()));
  // A binary rebuilt while running reads as "PATH (deleted)"; the new one sits at PATH.
  std::string s = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) exe = s.substr(0, s.size() - kDeleted.size());
  return exe;
}

std::optional<std::string> exec_line(const fsys::path& program) {
  const std::string& p = program.native();
  if (p.empty() || p.front() != '/') return std::nullopt;
  if (p.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return std::nullopt;
  return desktop_entry::exec_quote(p) + " %U";
}

}  // namespace velmora::default_client::platform
