/*
 * Drives the controller with a fake driver that records its calls and holds suspension callbacks
 * until a test runs them. One table covers the statuses reported before SetVisible returns, the
 * other those that depend on a completion, and two further tests check which driver calls are
 * made. Holding the callbacks lets a test place a show or a stop between a hide and its
 * completion.
 */
#include "desktop/shell/webview_activity.h"

#include <gtest/gtest.h>

#include <vector>

namespace velora {
namespace {

// A driver whose outcomes the test sets; suspension completions wait for the test.
struct FakeDriverState {
  Error hideErr, resumeErr, showErr, suspendErr;
  std::vector<std::function<void(bool)>> pending;
  std::vector<std::string> calls;
};

// The controller owns the driver, so results and records live in a state object outside it that
// the test can still reach.
class FakeDriver : public WebviewActivityDriver {
 public:
  explicit FakeDriver(FakeDriverState* s) : s_(s) {}
  Error Hide() override { return record("Hide", s_->hideErr); }
  Error Resume() override { return record("Resume", s_->resumeErr); }
  Error Show() override { return record("Show", s_->showErr); }
  Error Suspend(std::function<void(bool)> done) override {
    // A refused request keeps no callback, so its completion can never run and SetVisible's own
    // report stays the only one.
    if (!s_->suspendErr) s_->pending.push_back(std::move(done));
    return record("Suspend", s_->suspendErr);
  }
  void WindowHide() override { s_->calls.push_back("WindowHide"); }
  void WindowShow() override { s_->calls.push_back("WindowShow"); }

 private:
  Error record(const char* name, const Error& err) {
    s_->calls.push_back(name);
    return err;
  }
  FakeDriverState* s_;
};

struct Fixture {
  // Declared before the controller, so it is destroyed after the controller and the driver that
  // points to it.
  FakeDriverState driver;
  std::shared_ptr<WebviewActivityController> controller =
      WebviewActivityController::New(std::make_unique<FakeDriver>(&driver));
  std::vector<std::string> statuses;
  std::function<void(const std::string&)> report() {
    // The callback captures this fixture's address, so the fixture must stay in place and outlive
    // every held completion.
    return [this](const std::string& s) { statuses.push_back(s); };
  }
};

// An empty Error stands for success. A hide whose suspension is accepted has no row here, because
// it reports nothing until its completion runs.
TEST(WebviewActivityTest, ImmediateOutcomesTable) {
  const Error other = Error::New("driver broke");
  struct Case {
    const char* name;
    bool visible;
    Error hideErr, resumeErr, showErr, suspendErr;
    const char* want;
  };
  const Case cases[] = {
      {"show", true, {}, {}, {}, {}, "visible"},
      {"show without suspension", true, {}, errWebviewSuspensionUnavailable, {}, {}, "visible-unsupported"},
      {"show, resume fails", true, {}, other, {}, {}, "visible-failed"},
      {"show fails", true, {}, errWebviewSuspensionUnavailable, other, {}, "visible-failed"},
      {"hide fails", false, other, {}, {}, {}, "hidden-failed"},
      {"hide without suspension", false, {}, {}, {}, errWebviewSuspensionUnavailable, "hidden-unsupported"},
      {"hide, suspension refused", false, {}, {}, {}, other, "hidden-failed"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.driver.hideErr = c.hideErr;
    f.driver.resumeErr = c.resumeErr;
    f.driver.showErr = c.showErr;
    f.driver.suspendErr = c.suspendErr;
    f.controller->SetVisible(c.visible, f.report());
    EXPECT_EQ(f.statuses, std::vector<std::string>{c.want}) << c.name;
    // Visible() follows the request, not its outcome: the "show fails" row still expects true and
    // "hide fails" expects false.
    EXPECT_EQ(f.controller->Visible(), c.visible) << c.name;
  }
}

TEST(WebviewActivityTest, SuspensionCompletionsTable) {
  struct Case {
    const char* name;
    bool showBeforeCompletion;
    bool stopBeforeCompletion;
    bool suspended;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"suspended", false, false, true, {"suspended"}},
      {"suspension failed", false, false, false, {"hidden-failed"}},
      {"shown before a successful suspension", true, false, true, {"visible", "stale-visible-restored"}},
      {"shown before a failed suspension", true, false, false, {"visible", "stale-ignored"}},
      {"stopped while suspending", false, true, true, {"stopped"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.controller->SetVisible(false, f.report());
    // An accepted hide must leave exactly one callback; the assertion also guards the pending[0]
    // access below.
    ASSERT_EQ(f.driver.pending.size(), 1u) << c.name;
    if (c.showBeforeCompletion) f.controller->SetVisible(true, f.report());
    if (c.stopBeforeCompletion) f.controller->Stop();
    // With a show in between, the completion carries generation 1 while the controller is at 2, so
    // it takes a stale path.
    f.driver.pending[0](c.suspended);
    EXPECT_EQ(f.statuses, c.want) << c.name;
  }
}

TEST(WebviewActivityTest, StaleRestoreResumesAndShowsTheWebView) {
  Fixture f;
  f.controller->SetVisible(false, f.report());
  f.controller->SetVisible(true, f.report());
  // Drops the calls of the hide and the show, which include a Resume and a Show of their own, so
  // that only the completion's calls are compared.
  f.driver.calls.clear();
  f.driver.pending[0](true);
  EXPECT_EQ(f.driver.calls, (std::vector<std::string>{"Resume", "Show"}));
}

TEST(WebviewActivityTest, StoppedControllerReportsStopped) {
  Fixture f;
  f.controller->Stop();
  f.controller->SetVisible(true, f.report());
  EXPECT_EQ(f.statuses, std::vector<std::string>{"stopped"});
  EXPECT_FALSE(f.controller->Visible());
  // The stopped check comes before any driver call, so even a show request leaves the window
  // untouched.
  EXPECT_TRUE(f.driver.calls.empty());
}

}  // namespace
}  // namespace velora
