// The desktop start of the built executable when it cannot have its desktop:
// without a display it says that and how to get one; with a display but no
// usable desktop module beside it (none, not a shared object, no entry, another
// interface version) it names the module's fault in one line, lists the console
// modes and ends with 101, as a build without the desktop. Neither claims that
// the desktop is not part of the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/desktop_module.h"
#include "support/child_process.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr const char* MODULE_NAME = "vorlisk-desktop.so";

class DesktopModuleStart : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(VORLISK_EXE) || !defined(VORLISK_OTHER_INTERFACE_MODULE) || !defined(VORLISK_NO_ENTRY_MODULE)
    GTEST_SKIP() << "the vorlisk executable and its desktop module are not part of this build";
#else
    exe_ = VORLISK_EXE;
#endif
    fs::create_directories(dir_.file("run"));
    fs::permissions(dir_.file("run"), fs::perms::owner_all);
  }

  struct Outcome {
    std::optional<testing::ChildExit> end;
    std::string out, err;
  };
  // Runs `exe` as the desktop application, with or without a display.
  Outcome start(const std::string& exe, bool display) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                                    "XDG_DATA_HOME=" + dir_.file("data"), "XDG_CONFIG_HOME=" + dir_.file("config"),
                                    "XDG_RUNTIME_DIR=" + dir_.file("run")};
    if (display) env.push_back("DISPLAY=:7391");
    Outcome o;
    {
      ChildProcess app({exe}, env, dir_.file("out.txt"), dir_.file("err.txt"));
      EXPECT_TRUE(app.started());
      o.end = app.wait();
    }
    o.out = testing::read_file_bytes(dir_.file("out.txt"));
    o.err = testing::read_file_bytes(dir_.file("err.txt"));
    return o;
  }

  std::string exe_;
  testing::TempDir dir_;
};

TEST_F(DesktopModuleStart, NoDisplaySaysSoAndNothingUntrue) {
  Outcome o = start(exe_, /*display=*/false);
  ASSERT_TRUE(o.end.has_value());
  EXPECT_EQ(o.end->code, 101);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("no display: the desktop application needs one.", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("usage: vorlisk --restore\n"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("not part of this build"), std::string::npos) << o.err;
}

TEST_F(DesktopModuleStart, WithoutAUsableModuleItIsOneClearLineAnd101) {
#if defined(VORLISK_OTHER_INTERFACE_MODULE) && defined(VORLISK_NO_ENTRY_MODULE)
  // The program alone in a folder of its own, with each fixture as its module.
  const std::string bin = dir_.file("bin");
  fs::create_directories(bin);
  const std::string exe = bin + "/vorlisk";
  fs::copy_file(exe_, exe);
  const std::string module = bin + "/" + MODULE_NAME;
  struct Case {
    const char* name;
    std::function<void()> place;  // puts the fixture in place (or none)
    std::string reason;           // the start of the reason
  };
  const Case cases[] = {
      {"no module", [] {}, "cannot load " + module + ": cannot open shared object file"},
      {"not a shared object",
       [&] { testing::write_file_bytes(module, std::string(256, '#') + "\nnot a shared object\n"); },
       "cannot load " + module + ": "},
      {"no entry", [&] { fs::copy_file(VORLISK_NO_ENTRY_MODULE, module); },
       module + " has no entry vorlisk_desktop_module"},
      {"another interface", [&] { fs::copy_file(VORLISK_OTHER_INTERFACE_MODULE, module); },
       module + " is built for desktop interface " + std::to_string(DESKTOP_MODULE_INTERFACE + 1) +
           ", this program for " + std::to_string(DESKTOP_MODULE_INTERFACE)},
  };
  for (const Case& c : cases) {
    fs::remove(module);
    c.place();
    Outcome o = start(exe, /*display=*/true);
    ASSERT_TRUE(o.end.has_value()) << c.name;
    EXPECT_EQ(o.end->code, 101) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    const std::string line = "the desktop application cannot start: " + c.reason;
    EXPECT_EQ(o.err.rfind(line, 0), 0u) << c.name << ": " << o.err;
    size_t end_of_line = o.err.find('\n');
    EXPECT_EQ(o.err.substr(end_of_line + 1, 26), "usage: vorlisk --restore\n ") << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find("not part of this build"), std::string::npos) << c.name << ": " << o.err;
  }
#endif
}

// Without XDG_RUNTIME_DIR the instance folder is /tmp/vorlisk-UID; when another
// account made it first, the desktop does not start and says why. In a mount
// namespace of its own with a fresh /tmp, so the machine's /tmp is untouched.
TEST_F(DesktopModuleStart, AnInstanceFolderAnotherAccountMadeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another account in a private /tmp needs root";
  const std::string folder = "/tmp/vorlisk-0";
  const std::string script =
      // A fresh /tmp of this namespace's own; a program that lives below /tmp
      // (a clone made with mktemp) is bound back in from the old one.
      "mount --bind /tmp /mnt && mount -t tmpfs tmpfs /tmp || exit 77; "
      "case \"$0\" in /tmp/*) top=$(echo \"$0\" | cut -d/ -f1-3); mkdir -p \"$top\" && "
      "mount --bind \"/mnt/${top#/tmp/}\" \"$top\" || exit 1;; esac; "
      "mkdir -m 700 " + folder + " && chown 65534 " + folder + " && exec \"$0\" --hidden";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir_.path(),
                                        "XDG_DATA_HOME=" + dir_.file("data"),
                                        "XDG_CONFIG_HOME=" + dir_.file("config"), "DISPLAY=:7391"};
  std::optional<testing::ChildExit> end;
  {
    ChildProcess app({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, exe_},
                     env, dir_.file("out.txt"), dir_.file("err.txt"));
    ASSERT_TRUE(app.started());
    end = app.wait();
  }
  const std::string err = testing::read_file_bytes(dir_.file("err.txt"));
  ASSERT_TRUE(end.has_value());
  if (end->code == 77 || err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no mount namespace: " << err;
  EXPECT_EQ(end->code, 101) << err;
  EXPECT_EQ(err.rfind("instance folder " + folder + " is not private to this user (another account made it): "
                      "the desktop application does not start there",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find("cannot open a display"), std::string::npos) << "it went on to start: " << err;
}

}  // namespace
}  // namespace vorlisk
