// The steps of the install and uninstall in the order that matters: the copy is
// made before any service is touched; between delete and create the unit does
// not exist. The unit file is written under a temporary name and renamed into
// place, and so is the executable copy (a running helper keeps its old file).
#include "service/helper_install.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <ostream>

#include "platform/file_access.h"
#include "platform/helper_connection.h"
#include "platform/helper_socket.h"
#include "platform/os_error.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"
#include "text/text.h"

namespace vorlisk {
namespace {

ServiceInstallEnvironment complete(const ServiceInstallEnvironment& given) {
  ServiceInstallEnvironment env = given;
  if (env.systemctl.empty()) env.systemctl = find_program("systemctl", system_program_folders());
  if (env.groupadd.empty()) env.groupadd = find_program("groupadd", system_program_folders());
  if (env.usermod.empty()) env.usermod = find_program("usermod", system_program_folders());
  if (env.groupdel.empty()) env.groupdel = find_program("groupdel", system_program_folders());
  return env;
}

// One run of a system tool: success on exit code 0, else "{name} {args joined
// by blanks} failed: {its output, trimmed}"; the runner's own error as it is.
Status run_tool(const Platform& platform, const std::string& program, std::string_view name,
                const std::vector<std::string>& args, int also_ok = 0, int* exit_code = nullptr);

// The uid of the user who asked for the install: pkexec's, else sudo's.
std::optional<uint32_t> installing_uid(const Platform& platform) {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    std::optional<std::string> text = platform.environment().environment_variable(var);
    if (!text || text->empty() || text->size() > 10) continue;
    uint64_t uid = 0;
    bool digits = true;
    for (char c : *text) {
      if (c < '0' || c > '9') digits = false;
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits && uid < UINT32_MAX) return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

// group: the helper's group exists, and the installing user is in it.
// `made_group` is set once this call has added the group.
Status ensure_group(const Platform& platform, const ServiceInstallEnvironment& env, bool& made_group) {
  if (!platform.environment().group_id_of(HELPER_GROUP)) {
    // groupadd answers 9 when the group appeared meanwhile: then it is not ours.
    int code = 0;
    if (Status s = run_tool(platform, env.groupadd, "groupadd", {"-r", HELPER_GROUP}, 9, &code); !s) return s;
    made_group = code == 0;
  }
  std::optional<uint32_t> uid = installing_uid(platform);
  if (!uid || *uid == 0) return {};
  std::optional<std::string> name = platform.environment().user_name_of(*uid);
  if (!name) return {};
  return run_tool(platform, env.usermod, "usermod", {"-aG", HELPER_GROUP, *name});
}

// `name` in the folder `dir`.
std::string path_in(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The folder that holds `path` ("/" for a name in the root; empty for a
// relative name without a folder).
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The largest environment file kept for an undo: far beyond any drive map.
constexpr uint64_t MAX_ENV_FILE_BYTES = uint64_t{1} << 20;

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Writes `bytes` to `path` through a temporary file in the same folder.
Status write_replacing(const FileAccess& files, const std::string& path, const std::string& bytes, uint32_t mode) {
  return files.write_file_replacing(path + ".new", path, bytes, mode);
}

// delete: the unit disabled, its file removed, the manager told.
Status delete_unit(const Platform& platform, const ServiceInstallEnvironment& env) {
  Status disabled = run_systemctl(platform, env, {"disable", HELPER_UNIT_NAME});
  const std::string unit = path_in(env.unit_dir, HELPER_UNIT_NAME);
  if (Status fits = platform.files().check_replaceable(unit, ExpectedFile::regular); !fits) return fits;
  (void)platform.files().remove_path(unit);
  (void)run_systemctl(platform, env, {"daemon-reload"});
  return disabled;
}

// create: the unit file in place, the manager told, the unit enabled for boot.
std::string env_file_of(const ServiceInstallEnvironment& env) {
  return path_in(env.env_dir, HELPER_ENV_FILE_NAME);
}

// drives: the text of the unit's environment file from VORLISK_DRIVES; none
// when the file is kept as the administrator left it.
Result<std::optional<std::string>> env_file_text(const Platform& platform, const ServiceInstallEnvironment& env) {
  std::optional<std::string> drives = platform.environment().environment_variable("VORLISK_DRIVES");
  if (!drives && platform.files().path_kind(env_file_of(env), false) != PathKind::none) {
    return std::optional<std::string>();
  }
  Result<std::string> text = helper_env_file_text(drives.value_or(""));
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

// The environment file written by an install, and how to put back what was
// there before when a later step fails.
class EnvFileWrite {
 public:
  EnvFileWrite(const FileAccess& files, const ServiceInstallEnvironment& env)
      : files_(files), env_(env), file_(env_file_of(env)) {}

  Status write(const std::string& text) {
    had_folder_ = files_.path_kind(env_.env_dir, false) == PathKind::folder;
    if (files_.path_kind(file_, false) == PathKind::regular) {
      Result<std::string> bytes = files_.read_whole_file(file_, MAX_ENV_FILE_BYTES);
      if (!bytes) return make_error(fmt::format("cannot read {}: {}", file_, bytes.error()));
      before_ = std::move(*bytes);
    }
    written_ = true;
    if (IoError failed; !files_.create_folders(env_.env_dir, failed)) {
      return make_error(fmt::format("cannot write {}: {}", file_, failed.text));
    }
    if (Status s = write_replacing(files_, file_, text, 0644); !s) {
      return make_error(fmt::format("cannot write {}: {}", file_, s.error()));
    }
    return {};
  }
  // Puts back the file as it was (or none, and no folder made for it).
  void undo() {
    if (!written_) return;
    if (before_) {
      (void)write_replacing(files_, file_, *before_, 0644);
    } else if (files_.check_replaceable(file_, ExpectedFile::regular)) {
      (void)files_.remove_path(file_);
    }
    if (!had_folder_) (void)files_.remove_path(env_.env_dir);  // only when empty
  }

 private:
  const FileAccess& files_;
  const ServiceInstallEnvironment& env_;
  std::string file_;
  bool written_ = false, had_folder_ = false;
  std::optional<std::string> before_;
};

Status create_unit(const Platform& platform, const ServiceInstallEnvironment& env, const std::string& helper_exe) {
  const std::string unit = path_in(env.unit_dir, HELPER_UNIT_NAME);
  if (Status s = write_replacing(platform.files(), unit, helper_unit_text(helper_exe, env_file_of(env)), 0644); !s) {
    return make_error(fmt::format("cannot write {}: {}", unit, s.error()));
  }
  if (Status s = run_systemctl(platform, env, {"daemon-reload"}); !s) return s;
  return run_systemctl(platform, env, {"enable", HELPER_UNIT_NAME});
}

// What an install made before its service exists, and how to take it back
// when a later step fails: the copy (not one an earlier install left), the
// folders made for it, and the group (not one that was there before).
class InstallMade {
 public:
  InstallMade(const FileAccess& files, const ServiceInstallEnvironment& env) : files_(files), env_(env) {}

  // The install folder and those of its parents that do not exist yet; false
  // with `error` filled when they cannot be made.
  bool make_folders(IoError& error) {
    for (std::string p = env_.install_dir; !p.empty() && files_.path_kind(p, false) == PathKind::none;
         p = parent_of(p)) {
      new_folders_.push_back(p);
      if (p == parent_of(p)) break;
    }
    return files_.create_folders(env_.install_dir, error);
  }
  void copy_made(const std::string& dest, bool was_there) {
    if (!was_there) copy_ = dest;
  }
  bool& group_made() { return group_made_; }

  void undo(const Platform& platform) {
    if (!copy_.empty() && files_.check_replaceable(copy_, ExpectedFile::regular)) (void)files_.remove_path(copy_);
    for (const std::string& p : new_folders_) (void)files_.remove_path(p);  // innermost first; only when empty
    if (group_made_) (void)run_tool(platform, env_.groupdel, "groupdel", {HELPER_GROUP});
  }

 private:
  const FileAccess& files_;
  const ServiceInstallEnvironment& env_;
  std::vector<std::string> new_folders_;
  std::string copy_;
  bool group_made_ = false;
};

int fail(std::ostream& err, const std::string& text) {
  err << fmt::format("ERROR: {}\n", text) << std::flush;
  return 1;
}

}  // namespace

namespace {

Status run_tool(const Platform& platform, const std::string& program, std::string_view name,
                const std::vector<std::string>& args, int also_ok, int* exit_code) {
  Result<ProgramOutcome> ran = program.empty() ? Result<ProgramOutcome>(make_error(os_error_text(ENOENT)))
                                               : platform.processes().run_program_captured(program, args);
  if (!ran) return std::move(ran).take_error();
  if (exit_code) *exit_code = ran->exit_code;
  if (ran->exit_code == 0 || (also_ok != 0 && ran->exit_code == also_ok)) return {};
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return make_error(fmt::format("{} {} failed: {}", name, joined, trimmed(utf8_lossy(ran->output))));
}

// A path in double quotes for a unit file (C-style escapes inside).
std::string unit_quoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string helper_unit_text(const std::string& helper_exe, const std::string& env_file) {
  // A leading "-": a missing environment file is no error. systemd takes the
  // EnvironmentFile= path as it stands, unquoted.
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "EnvironmentFile=-{}\n"
      "ExecStart={} --service\n"
      "RuntimeDirectory=vorlisk\n"
      "RuntimeDirectoryMode=0755\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      HELPER_DESCRIPTION, HELPER_DISPLAY_NAME, env_file, unit_quoted(helper_exe));
}

Result<std::string> helper_env_file_text(std::string_view drives) {
  if (drives.find_first_of("\r\n") != std::string_view::npos) return make_error("VORLISK_DRIVES holds a line break");
  // In double quotes systemd, like a shell, takes a backslash before these four
  // characters for the character itself, and every other character as it is.
  std::string value;
  for (char c : drives) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') value += '\\';
    value += c;
  }
  return fmt::format(
      "# The drive map of the Vorlisk helper service: letter=device or image, comma-separated.\n"
      "# After a change: systemctl restart {}\n"
      "VORLISK_DRIVES=\"{}\"\n",
      HELPER_UNIT_NAME, value);
}

Status run_systemctl(const Platform& platform, const ServiceInstallEnvironment& env,
                     const std::vector<std::string>& args) {
  return run_tool(platform, env.systemctl, "systemctl", args);
}

int install_helper_service(std::ostream& out, std::ostream& err, const Platform& platform,
                           const ServiceInstallEnvironment& given) {
  const ServiceInstallEnvironment env = complete(given);
  InstallMade made(platform.files(), env);
  // Taken back when the install fails before its service exists.
  auto failed = [&](const std::string& text) {
    made.undo(platform);
    return fail(err, text);
  };
  if (IoError made_not; !made.make_folders(made_not)) {
    // Only a refused permission is helped by root; a read-only /opt is not.
    const bool permission = made_not.code == EACCES || made_not.code == EPERM;
    return failed(fmt::format("cannot make the install folder {}: {}{}", env.install_dir, made_not.text,
                              permission ? " (run it as root)" : ""));
  }
  Result<std::string> self = platform.processes().executable_path();
  if (!self) return failed(self.error());
  const std::string dest = path_in(env.install_dir, HELPER_EXE_NAME);
  const bool copy_was_there = platform.files().path_kind(dest, false) != PathKind::none;
  if (Status s = platform.files().copy_file_replacing(*self, dest + ".new", dest, 0755); !s) return failed(fmt::format("copy to {} failed: {}", dest, s.error()));
  made.copy_made(dest, copy_was_there);
  if (Status s = ensure_group(platform, env, made.group_made()); !s) return failed(s.error());
  // Checked before any service is touched; written once the unit is in place,
  // and taken back when the service does not start.
  Result<std::optional<std::string>> drive_map = env_file_text(platform, env);
  if (!drive_map) return failed(drive_map.error());

  (void)run_systemctl(platform, env, {"stop", HELPER_UNIT_NAME});
  (void)delete_unit(platform, env);
  if (Status s = create_unit(platform, env, dest); !s) {
    (void)delete_unit(platform, env);  // no unit is left for a copy taken back
    return failed(s.error());
  }
  EnvFileWrite env_file(platform.files(), env);
  if (*drive_map) {
    if (Status s = env_file.write(**drive_map); !s) {
      env_file.undo();
      return fail(err, s.error());
    }
  }
  if (Status s = run_systemctl(platform, env, {"start", HELPER_UNIT_NAME}); !s) {
    env_file.undo();
    return fail(err, s.error());
  }
  out << fmt::format("Vorlisk Helper installed and running ({})\n", dest) << std::flush;
  return 0;
}

int uninstall_helper_service(std::ostream& out, std::ostream& err, const Platform& platform,
                             const ServiceInstallEnvironment& given) {
  const ServiceInstallEnvironment env = complete(given);
  (void)run_systemctl(platform, env, {"stop", HELPER_UNIT_NAME});
  if (Status s = delete_unit(platform, env); !s) return fail(err, s.error());
  const FileAccess& files = platform.files();
  // Failures ignored.
  if (files.check_replaceable(env.install_dir, ExpectedFile::folder)) (void)files.remove_tree(env.install_dir);
  if (files.check_replaceable(env_file_of(env), ExpectedFile::regular)) (void)files.remove_path(env_file_of(env));
  (void)files.remove_path(env.env_dir);  // only when nothing else is in it (an empty folder)
  out << "Vorlisk Helper removed.\n" << std::flush;
  return 0;
}

Status elevated_helper_install(const Platform& platform, const Clock& clock, const ElevatedInstallEnvironment& given) {
  ElevatedInstallEnvironment env = given;
  if (env.pkexec.empty()) env.pkexec = platform.processes().find_program("pkexec", system_program_folders());
  if (env.env_program.empty()) env.env_program = platform.processes().find_program("env", system_program_folders());

  Result<std::string> self = platform.processes().executable_path();
  if (!self) return std::move(self).take_error();
  if (env.pkexec.empty()) {
    return make_error("pkexec, which asks for administrator rights, is not installed — install the pkexec "
                      "package, or run \"sudo " + *self + " --install-service\" in a terminal");
  }
  std::vector<std::string> args = {*self, "--install-service"};
  std::optional<std::string> drives = platform.environment().environment_variable("VORLISK_DRIVES");
  if (drives && !drives->empty()) {
    if (env.env_program.empty()) return make_error(os_error_text(ENOENT));
    args.insert(args.begin(), {env.env_program, "VORLISK_DRIVES=" + *drives});
  }
  Result<ProgramOutcome> ran = platform.processes().run_program_inherited(env.pkexec, args);
  if (!ran) return std::move(ran).take_error();
  // 126: the prompt was dismissed or refused; 127: not authorised. Any other
  // code is the install's own, which is judged by the probes below.
  if (ran->exit_code == 126 || ran->exit_code == 127) return make_error("administrator approval was declined");
  const HelperEndpoint installed{DEFAULT_HELPER_SOCKET, 0};
  for (int i = 0; i < HELPER_PROBES; ++i) {
    if (platform.helper().connect_helper_socket(installed).ok()) return {};
    clock.sleep_for(HELPER_PROBE_PAUSE);
  }
  return make_error(std::string("the helper installed but didn't start — check \"systemctl status ") + HELPER_UNIT_NAME +
                    "\"");
}

}  // namespace vorlisk
