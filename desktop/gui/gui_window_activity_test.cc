/*
 * Exercises the activity record through a fixture that captures its log lines and can pretend the
 * controller has closed. The tests cover overlapping hide and show requests, which statuses are
 * stored or logged, refusal after closing, and the reading of the page's reports. Log lines are
 * compared as whole strings, so a change to their wording or field order fails here.
 */
#include "desktop/gui/gui_window_activity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/foundation/os/instance_lock_file.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

// Both callbacks capture this fixture's address, so it must stay where it was built; a copy would
// still write to the original. The lines and the flag are declared before the activity so that
// they outlive it.
struct Fixture {
  std::vector<std::string> lines;
  bool closed = false;
  GUIWindowActivity activity{[this](const std::string& level, const std::string& m) { lines.push_back(level + " " + m); },
                             [this] { return closed; }};
};

std::string pid() { return std::to_string(instance_lock::CurrentProcessId()); }

TEST(GUIWindowActivityTest, HideThenShowBeforeTheSuspensionCompletes) {
  Fixture f;
  auto [hide, hiding] = f.activity.beginWindowActivity(false);
  EXPECT_EQ(hide, 1u);
  EXPECT_FALSE(hiding.Visible);
  EXPECT_EQ(hiding.NativeStatus, "suspending");
  auto [show, showing] = f.activity.beginWindowActivity(true);
  EXPECT_EQ(showing.NativeStatus, "resuming");
  EXPECT_FALSE(showing.Visible);  // until the show completes

  // Request 2 is the latest, so its outcome is accepted even though request 1 never completed.
  auto [shown, accepted] = f.activity.completeWindowActivity(show, true, "visible");
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(shown.Visible);
  EXPECT_EQ(shown.NativeStatus, "visible");
  // The hide's late outcome is traced but changes nothing.
  f.activity.traceNativeWindowActivity(hide, "stale-visible-restored");
  auto [late, late_accepted] = f.activity.completeWindowActivity(hide, false, "stale-visible-restored");
  EXPECT_FALSE(late_accepted);
  EXPECT_EQ(late.Request, 2u);
  // Two begins and one accepted completion make 3; the refused outcome adds nothing.
  EXPECT_EQ(late.Revision, 3u);
  EXPECT_EQ(f.activity.GetWindowActivityState().NativeStatus, "visible");
  // The last line is still the native trace, because a refused completion writes no log line.
  EXPECT_EQ(f.lines.back(), "INFO gui_webview_native request=1 status=stale-visible-restored pid=" + pid());
  EXPECT_EQ(f.lines.front(),
            "INFO gui_window_activity revision=1 request=1 visible=false native_status=suspending pid=" + pid());
}

TEST(GUIWindowActivityTest, CompletionStatusTable) {
  struct Case {
    bool visible;
    const char* status;
    const char* stored;
  };
  // "stopped" may be traced but not stored, so it ends as the failure of its direction, just like
  // the unknown "bogus".
  const Case cases[] = {
      {false, "suspended", "suspended"},       {false, "hidden-unsupported", "hidden-unsupported"},
      {false, "stopped", "hidden-failed"},     {true, "stopped", "visible-failed"},
      {true, "visible-unsupported", "visible-unsupported"}, {true, "bogus", "visible-failed"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto [request, begun] = f.activity.beginWindowActivity(c.visible);
    EXPECT_EQ(f.activity.completeWindowActivity(request, c.visible, c.status).first.NativeStatus, c.stored)
        << c.status;
  }
}

TEST(GUIWindowActivityTest, NothingIsAcceptedAfterTheControllerClosed) {
  Fixture f;
  auto [request, begun] = f.activity.beginWindowActivity(false);
  // The request is still the latest one, so only the closed flag can cause the refusal.
  f.closed = true;
  EXPECT_FALSE(f.activity.completeWindowActivity(request, false, "suspended").second);
}

TEST(GUIWindowActivityTest, TracesAndReportsTable) {
  Fixture f;
  f.activity.traceNativeWindowActivity(4, "<script>");
  EXPECT_EQ(f.lines.back(), "INFO gui_webview_native request=4 status=invalid-status pid=" + pid());
  f.lines.clear();
  // This is 2^53, one above the limit, so nothing is logged; the next report sits exactly on the
  // limit and passes.
  f.activity.ReportFrontendActivity({true, 9007199254740992ULL, 1});
  EXPECT_TRUE(f.lines.empty());
  f.activity.ReportFrontendActivity({true, 9007199254740991ULL, 2});
  EXPECT_EQ(f.lines.back(), "info gui_frontend_activity active=true state_reads=9007199254740991 log_renders=2");
  EXPECT_EQ(f.activity.ConsumeWindowNavigation(), "");
  f.activity.setWindowNavigation("settings");
  EXPECT_EQ(f.activity.ConsumeWindowNavigation(), "settings");
  // The first read has already cleared the target.
  EXPECT_EQ(f.activity.ConsumeWindowNavigation(), "");
}

TEST(GUIWindowActivityTest, FrontendActivityFromJsonTable) {
  struct Case {
    const char* json;
    bool ok;
    uint64_t reads;
  };
  // 2^53 is accepted here, since the page limit applies only when a report is logged. A fraction,
  // a negative number and a document that is not an object are errors.
  const Case cases[] = {
      {R"({"active":true,"stateReads":3,"logRenders":1,"extra":"x"})", true, 3},
      {R"({})", true, 0},
      {R"({"stateReads":9007199254740992})", true, 9007199254740992ULL},
      {R"({"stateReads":1.5})", false, 0},
      {R"({"stateReads":-2})", false, 0},
      {R"([])", false, 0},
  };
  for (const Case& c : cases) {
    Result<GUIFrontendActivity> got = GUIFrontendActivityFromJSON(jsontext::ParseOrdered(c.json));
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    // An error result holds no activity to compare.
    if (got.ok()) {
      EXPECT_EQ(got->StateReads, c.reads) << c.json;
    }
  }
}

}  // namespace
}  // namespace velora
