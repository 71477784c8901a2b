// The steps of the install and uninstall in the order that matters: the copy is
// made before any service is touched; between delete and create the unit does
// not exist. The unit file is written under a temporary name and renamed into
// place, and so is the executable copy (a running helper keeps its old file).
#include "service/helper_install.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "platform/replace_guard.h"
#include "platform/helper_socket.h"
#include "platform/os_error.h"
#include "walk/walk_state.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

ServiceInstallEnvironment complete(const ServiceInstallEnvironment& given) {
  ServiceInstallEnvironment env = given;
  if (!env.executable_path) env.executable_path = current_executable_path;
  if (!env.run) env.run = run_program_captured;
  if (env.systemctl.empty()) env.systemctl = find_program("systemctl", system_program_folders());
  return env;
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Writes `bytes` to `path` through a temporary file in the same folder.
Status write_replacing(const fs::path& path, const std::string& bytes, fs::perms perms) {
  fs::path tmp = path;
  tmp += ".new";
  for (const fs::path& p : {tmp, path}) {
    if (Status fits = check_replaceable(p.string()); !fits) return fits;
  }
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !f.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !f.flush()) {
      return make_error(os_error_text(errno ? errno : EIO));
    }
  }
  std::error_code ec;
  fs::permissions(tmp, perms, ec);
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp);
    return make_error(error_text(ec));
  }
  return {};
}

Status copy_replacing(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".new";
  for (const fs::path& p : {tmp, to}) {
    if (Status fits = check_replaceable(p.string()); !fits) return fits;
  }
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(tmp, fs::perms(0755), ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    fs::remove(tmp);
    return make_error(error_text(ec));
  }
  return {};
}

// delete: the unit disabled, its file removed, the manager told.
Status delete_unit(const ServiceInstallEnvironment& env) {
  Status disabled = run_systemctl(env, {"disable", HELPER_UNIT_NAME});
  std::error_code ec;
  const std::string unit = (fs::path(env.unit_dir) / HELPER_UNIT_NAME).string();
  if (Status fits = check_replaceable(unit); !fits) return fits;
  fs::remove(unit, ec);
  (void)run_systemctl(env, {"daemon-reload"});
  return disabled;
}

// create: the unit file in place, the manager told, the unit enabled for boot.
Status create_unit(const ServiceInstallEnvironment& env, const std::string& helper_exe) {
  fs::path unit = fs::path(env.unit_dir) / HELPER_UNIT_NAME;
  if (Status s = write_replacing(unit, helper_unit_text(helper_exe), fs::perms(0644)); !s) {
    return make_error(fmt::format("cannot write {}: {}", unit.string(), s.error()));
  }
  if (Status s = run_systemctl(env, {"daemon-reload"}); !s) return s;
  return run_systemctl(env, {"enable", HELPER_UNIT_NAME});
}

int fail(std::ostream& err, const std::string& text) {
  err << fmt::format("ERROR: {}\n", text) << std::flush;
  return 1;
}

}  // namespace

std::string helper_unit_text(const std::string& helper_exe) {
  // ExecStart takes the path in double quotes (C-style escapes inside), the
  // argument after it.
  std::string quoted = "\"";
  for (char c : helper_exe) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format(
      "# {}\n"
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} --service\n"
      "RuntimeDirectory=vorlisk\n"
      "RuntimeDirectoryMode=0755\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      HELPER_DESCRIPTION, HELPER_DISPLAY_NAME, quoted);
}

Status run_systemctl(const ServiceInstallEnvironment& env, const std::vector<std::string>& args) {
  Result<ProgramOutcome> ran = env.systemctl.empty() ? Result<ProgramOutcome>(make_error(os_error_text(ENOENT)))
                                                     : env.run(env.systemctl, args);
  if (!ran) return std::move(ran).take_error();
  if (ran->exit_code == 0) return {};
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return make_error(fmt::format("systemctl {} failed: {}", joined, trimmed(name_to_utf8(ran->output))));
}

int install_helper_service(std::ostream& out, std::ostream& err, const ServiceInstallEnvironment& given) {
  const ServiceInstallEnvironment env = complete(given);
  std::error_code ec;
  fs::create_directories(env.install_dir, ec);
  if (ec) return fail(err, fmt::format("cannot write to Program Files (run elevated): {}", error_text(ec)));
  Result<std::string> self = env.executable_path();
  if (!self) return fail(err, self.error());
  const std::string dest = (fs::path(env.install_dir) / HELPER_EXE_NAME).string();
  if (Status s = copy_replacing(*self, dest); !s) return fail(err, fmt::format("copy to {} failed: {}", dest, s.error()));

  (void)run_systemctl(env, {"stop", HELPER_UNIT_NAME});
  (void)delete_unit(env);
  if (Status s = create_unit(env, dest); !s) return fail(err, s.error());
  if (Status s = run_systemctl(env, {"start", HELPER_UNIT_NAME}); !s) return fail(err, s.error());
  out << fmt::format("Vorlisk Helper installed and running ({})\n", dest) << std::flush;
  return 0;
}

int uninstall_helper_service(std::ostream& out, std::ostream& err, const ServiceInstallEnvironment& given) {
  const ServiceInstallEnvironment env = complete(given);
  (void)run_systemctl(env, {"stop", HELPER_UNIT_NAME});
  if (Status s = delete_unit(env); !s) return fail(err, s.error());
  std::error_code ec;
  if (check_replaceable(env.install_dir, ExpectedFile::folder)) fs::remove_all(env.install_dir, ec);  // failures ignored
  out << "Vorlisk Helper removed.\n" << std::flush;
  return 0;
}

Status elevated_helper_install(const ElevatedInstallEnvironment& given) {
  ElevatedInstallEnvironment env = given;
  if (!env.executable_path) env.executable_path = current_executable_path;
  if (!env.run) env.run = run_program_inherited;
  if (env.pkexec.empty()) env.pkexec = find_program("pkexec", system_program_folders());
  if (!env.probe) {
    env.probe = [] { return connect_helper_socket(HelperEndpoint{DEFAULT_HELPER_SOCKET, 0}).ok(); };
  }
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  Result<std::string> self = env.executable_path();
  if (!self) return std::move(self).take_error();
  if (env.pkexec.empty()) return make_error(os_error_text(ENOENT));
  Result<ProgramOutcome> ran = env.run(env.pkexec, {*self, "--install-service"});
  if (!ran) return std::move(ran).take_error();
  // 126: the prompt was dismissed or refused; 127: not authorised. Any other
  // code is the install's own, which is judged by the probes below.
  if (ran->exit_code == 126 || ran->exit_code == 127) return make_error("Windows approval was declined");
  for (int i = 0; i < HELPER_PROBES; ++i) {
    if (env.probe()) return {};
    env.sleep(HELPER_PROBE_PAUSE);
  }
  return make_error("the helper installed but didn't start — check Services for 'Vorlisk Helper'");
}

}  // namespace vorlisk
