// The icon page's style picker in the test build of the host under a
// virtual X server, with the real service: at 960 and 1440 wide every card
// in view shows its name, description and tag, and the grid scrolls to the
// last template. WebKitGTK lays the dialog out itself (overlay scrollbars,
// its own flex and grid sizing), so Chromium passing says nothing here.
// The pictures of the page go to build/host-artifacts/ to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/host_run.h"

using nlohmann::json;
using quorvane::testing::HostRun;

namespace {

// On the launcher it goes to the icon page; there, for each size, it opens
// the picker, measures the cards, scrolls the grid to its end, takes the
// page's picture and reports.
const char* kPickerScript = R"JS(
  const inside = (a, b) => a.height > 0 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1 && a.left >= b.left - 1 && a.right <= b.right + 1;
  // Cards wholly in the grid's view, and those of them whose name, text and tag lie inside the card.
  const measure = (grid) => {
    const view = grid.getBoundingClientRect();
    const cards = [...grid.querySelectorAll('[data-testid="template-card"]')];
    const shown = cards.filter((c) => inside(c.getBoundingClientRect(), view));
    const whole = shown.filter((c) => {
      const box = c.getBoundingClientRect();
      return ['strong', 'p', '.icons-tag'].every((s) => c.querySelector(s) && inside(c.querySelector(s).getBoundingClientRect(), box));
    });
    return { cards: cards.length, shown: shown.length, whole: whole.length, heights: cards.map((c) => Math.round(c.getBoundingClientRect().height)),
             names: whole.map((c) => c.querySelector('strong').textContent) };
  };
  try {
    if (location.pathname !== '/icons') {
      location.assign('/icons');
      return;
    }
    const out = { sizes: {} };
    for (const [width, height] of F.sizes) {
      await host.invoke('test_window_size', { size: width + 'x' + height });
      await until('the window at ' + width, () => window.innerWidth === width && window.innerHeight === height);
      const style = await until('the style button', () => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('请选择风格')));
      style.click();
      const grid = await until('16 cards', () => {
        const g = document.querySelector('.icons-picker-grid');
        return g && g.querySelectorAll('[data-testid="template-card"]').length === 16 && g;
      });
      await until('the covers', () => [...grid.querySelectorAll('img')].every((img) => img.complete));
      await frames();
      const first = measure(grid);
      await host.invoke('test_snapshot', { path: F.artifacts + '/style-picker-host-' + width + '.png' });
      grid.scrollTop = grid.scrollHeight;
      await frames();
      const last = measure(grid);
      const lastName = [...grid.querySelectorAll('[data-testid="template-card"] strong')].pop().textContent;
      await host.invoke('test_snapshot', { path: F.artifacts + '/style-picker-host-' + width + '-end.png' });
      out.sizes[width] = { first, last, lastName, scrolls: grid.scrollHeight > grid.clientHeight };
      document.querySelector('.icons-picker [aria-label="关闭"]').click();
      await until('the picker to close', () => !document.querySelector('.icons-picker-grid'));
    }
    out.templates = (await api('GET', '/api/icon-workbench/templates')).templates.map((t) => t.name);
    await finish(out);
  } catch (e) {
    await finish({ error: String(e && e.stack || e), page: document.body ? document.body.innerText.slice(0, 2000) : '' });
  }
)JS";

}  // namespace

TEST(StylePickerHost, EveryCardInViewShowsItsNameTextAndTagAndTheGridScrollsToTheLast) {
  HostRun run("picker");
  if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
  run.write_page_script(kPickerScript, {{"sizes", {{960, 720}, {1440, 900}}}, {"artifacts", run.artifacts().string()}});
  const json r = run.run();
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");
  ASSERT_EQ(r["templates"].size(), 16u);
  for (const char* width : {"960", "1440"}) {
    SCOPED_TRACE(width);
    const json& size = r["sizes"][width];
    const json& first = size["first"];
    EXPECT_EQ(first["cards"], 16);
    // A row or more of cards in view at the top, each card whole; the rest is below, reached by scrolling.
    EXPECT_GE(first["shown"].get<int>(), 4) << first;
    EXPECT_EQ(first["whole"], first["shown"]) << "cards cut: " << first["heights"];
    EXPECT_EQ(first["names"][0], r["templates"][0]) << first;
    EXPECT_TRUE(size["scrolls"].get<bool>()) << size;
    EXPECT_EQ(size["last"]["whole"], size["last"]["shown"]) << size["last"];
    const auto& names = size["last"]["names"];
    EXPECT_NE(std::find(names.begin(), names.end(), size["lastName"]), names.end()) << size;
  }
}
