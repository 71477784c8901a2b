// The built-in configuration: window definitions, grants, updater settings from
// the build, the icon, and the context built on its own big-stack thread.
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "config/build_settings.h"
#include "config/page_api.h"
#include "platform/stack_thread.h"

namespace vorlisk {
namespace {

// The context keeps whatever page table it is given; the built-in pages are
// the page-table tests' concern.
const EmbeddedPage PAGES[] = {{"/index.html", {}}};

TEST(AppConfig, WindowsAndIdentity) {
  AppContext ctx = build_app_context(EmbeddedAssetTable(PAGES));
  EXPECT_EQ(ctx.config.product_name, "Vorlisk");
  EXPECT_EQ(ctx.config.version, "0.9.31");
  EXPECT_EQ(ctx.config.identifier, "com.belvane.vorlisk");
  // Only the length is pinned, so a reworded description fails here unless it also has 70
  // characters.
  EXPECT_EQ(ctx.package.description.size(), 70u);
  ASSERT_EQ(ctx.config.windows.size(), 2u);
  const WindowSpec& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Vorlisk");
  EXPECT_EQ(main.width, 1480);
  EXPECT_EQ(main.height, 940);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 560);
  EXPECT_TRUE(main.visible && main.decorations && main.resizable && !main.transparent && !main.always_on_top);
  const WindowSpec* spot = find_window(ctx.config, "spotlight");
  ASSERT_NE(spot, nullptr);
  EXPECT_EQ(spot->url, "spotlight.html");
  // Title and least size are optional; the spotlight window leaves them unset, which differs from
  // an empty title or a size of 0.
  EXPECT_FALSE(spot->title);
  EXPECT_EQ(spot->width, 680);
  EXPECT_EQ(spot->height, 460);
  EXPECT_FALSE(spot->min_width);
  EXPECT_TRUE(spot->center && spot->transparent && spot->always_on_top && spot->skip_taskbar);
  EXPECT_FALSE(spot->visible || spot->decorations || spot->resizable || spot->shadow);
  // Labels are matched by exact case, and an unknown one gives null.
  EXPECT_EQ(find_window(ctx.config, "Main"), nullptr);
  EXPECT_EQ(ctx.page_api_script, PAGE_API_SCRIPT);
  // Comparing addresses shows that the context refers to the given array and holds no copy, so the
  // array must outlive the context.
  EXPECT_EQ(ctx.pages.list_pages().data(), PAGES);
  EXPECT_EQ(ctx.pages.list_pages().size(), 1u);
}

TEST(AppConfig, GrantsOwnCommandsToBothWindowsAndOnlyEventsOfTheLayer) {
  AppContext ctx = build_app_context(EmbeddedAssetTable(PAGES));
  for (const char* window : {"main", "spotlight"}) {
    EXPECT_TRUE(own_command_granted(ctx.access, window)) << window;
    EXPECT_TRUE(layer_permission_granted(ctx.access, window, "event:listen")) << window;
    // These belong to the layer too, but no window holds them: a grant of one layer permission
    // must not carry over to its others.
    for (const char* refused : {"autostart:enable", "global-shortcut:register", "window:close", "updater:install"})
      EXPECT_FALSE(layer_permission_granted(ctx.access, window, refused)) << window << " " << refused;
  }
  // A label outside the configuration gets nothing, and one that differs only in case counts as
  // such a label.
  EXPECT_FALSE(own_command_granted(ctx.access, "other"));
  EXPECT_FALSE(own_command_granted(ctx.access, "Main"));
  EXPECT_FALSE(layer_permission_granted(ctx.access, "other", "event:listen"));
}

TEST(AppConfig, UpdaterSettingsComeFromTheBuild) {
  AppContext ctx = build_app_context(EmbeddedAssetTable(PAGES));
  const auto& up = ctx.config.updater;
  ASSERT_EQ(up.endpoints.size(), std::size(UPDATE_ENDPOINTS));
  ASSERT_EQ(up.endpoints.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(up.endpoints[0].rfind("https://", 0), 0u);
  // The placeholders are still unfilled in the configuration. The address for one target comes
  // first and the general one second, and the order is part of what is checked.
  EXPECT_NE(up.endpoints[0].find("/updates/latest-{{target}}-{{arch}}.json"), std::string::npos);
  EXPECT_NE(up.endpoints[1].find("/updates/latest.json"), std::string::npos);
  EXPECT_EQ(up.pubkey, UPDATE_PUBKEY);
  EXPECT_EQ(up.pubkey.size(), 152u);
}

TEST(AppConfig, DefaultIcon) {
  WindowIconImage icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Four bytes a pixel, row by row, alpha last: (16, 16) is at (16 * 32 + 16) * 4 + 3 = 2115, and
  // (31, 31) at 4095, the last byte. The size checks above must therefore be ASSERTs, or a short
  // icon would be read past its end.
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<size_t>(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // Both calls borrow the same static pixels.
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

TEST(AppConfig, ContextThreadHasTheBigStack) {
  size_t seen = 0;
  // The body writes to locals of this test by reference, so the test relies on the call returning
  // only after the body has ended.
  Status started = run_on_thread_with_stack(CONTEXT_THREAD_STACK, [&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size seen is the one it really got,
    // not the one requested. The call fills attr with resources of its own, hence the destroy.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(started);
  // At least, not equal, since the system may round a stack size up.
  EXPECT_GE(seen, CONTEXT_THREAD_STACK);
  auto ctx = build_app_context_on_context_thread(EmbeddedAssetTable(PAGES));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.windows.size(), 2u);
  // A stack the system refuses is reported with its system text.
  Status refused = run_on_thread_with_stack(1, [] {});
  // One byte is below the least stack size that pthreads accept.
  EXPECT_FALSE(refused);
}

TEST(PageApi, StartScriptIsInjectedBeforeThePageScripts) {
  // The token holds a closing script tag, which would end the injected element early if it were
  // copied in as it is; the page would then show the rest as text.
  std::string script = page_start_script("http", "spotlight", "tok</script>en");
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_NE(script.find("label: \"spotlight\""), std::string::npos);
  EXPECT_NE(script.find("window.vorlisk"), std::string::npos);
  struct Case {
    const char* doc;
    const char* expected;
  } cases[] = {
      {"<!doctype html><html><head><title>t</title><script>x</script></head></html>",
       "<!doctype html><html><head><script>S</script><title>t</title><script>x</script></head></html>"},
      {"<HTML lang=en><HEAD data-x>y", "<HTML lang=en><HEAD data-x><script>S</script>y"},
      {"<!DOCTYPE html><html><body><script>x</script>", "<!DOCTYPE html><html><script>S</script><body><script>x</script>"},
      {"<header>no head</header>", "<script>S</script><header>no head</header>"},
      {"", "<script>S</script>"},
  };
  // The script goes right after the opening head tag, whatever its case or attributes; without a
  // head, after the html tag; without either, at the very front. "<header>" must not pass for a
  // head, so the whole tag name has to match.
  for (const auto& c : cases) EXPECT_EQ(inject_start_script(c.doc, "S"), c.expected) << c.doc;
}

}  // namespace
}  // namespace vorlisk
