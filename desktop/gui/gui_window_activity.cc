/*
 * Numbers show and hide requests and keeps the window's record under one mutex.
 * beginWindowActivity hands out a number, and completeWindowActivity must bring it back with the
 * outcome; a newer begin in between makes the older outcome stale. Revision rises with every
 * change to the record, while Request names the latest request. Log lines are written from a copy
 * once the mutex is free. The object also logs the page's own reports and holds one pending
 * navigation target.
 */
#include "desktop/gui/gui_window_activity.h"

#include <nlohmann/json.hpp>
#include <array>
#include <string_view>

#include "desktop/foundation/os/instance_lock_file.h"
#include "internal/jsontext/json_int.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

// The largest integer the page holds exactly (2^53 - 1).
constexpr uint64_t kPageIntegerLimit = 9007199254740991ULL;

// The outcomes that may be stored in NativeStatus; completeWindowActivity replaces any other text
// with a failure status.
constexpr std::array<std::string_view, 6> kRecordedStatuses = {
    "visible", "suspended", "hidden-failed", "visible-failed", "hidden-unsupported", "visible-unsupported"};
// The recorded statuses plus four that may appear only in the log: "stopped" and the three stale
// ones.
constexpr std::array<std::string_view, 10> kTracedStatuses = {
    "stopped",           "visible",          "suspended",           "hidden-failed",       "stale-ignored",
    "visible-failed",    "hidden-unsupported", "visible-unsupported", "stale-visible-failed", "stale-visible-restored"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view s : set) {
    if (s == value) return true;
  }
  return false;
}

int64_t processID() { return instance_lock::CurrentProcessId(); }

// A missing or null key counts as 0. Unsigned numbers are taken directly, so values beyond the
// int64_t range survive; the rest must convert to a non-negative int64_t, which refuses 1.5 and
// -2.
Result<uint64_t> counterField(const GUIJson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->template get<uint64_t>();
  std::optional<int64_t> v = jsontext::Int64(*it);
  if (!v || *v < 0) return Error::New(Sprintf("%s is not a whole non-negative number", key));
  return static_cast<uint64_t>(*v);
}

}  // namespace

GUIJson GUIWindowActivityStateToJSON(const GUIWindowActivityState& state) {
  GUIJson j = GUIJson::object();
  j["visible"] = state.Visible;
  j["revision"] = state.Revision;
  j["request"] = state.Request;
  j["nativeStatus"] = state.NativeStatus;
  return j;
}

Result<GUIFrontendActivity> GUIFrontendActivityFromJSON(const GUIJson& doc) {
  if (!doc.is_object()) return Error::New("frontend activity is not an object");
  GUIFrontendActivity activity;
  // A value that is not a boolean leaves Active false, whereas a bad counter rejects the whole
  // report.
  if (auto it = doc.find("active"); it != doc.end() && it->is_boolean()) activity.Active = it->get<bool>();
  Result<uint64_t> reads = counterField(doc, "stateReads");
  if (!reads.ok()) return reads.error();
  Result<uint64_t> renders = counterField(doc, "logRenders");
  if (!renders.ok()) return renders.error();
  activity.StateReads = *reads;
  activity.LogRenders = *renders;
  return activity;
}

GUIWindowActivity::GUIWindowActivity(std::function<void(const std::string&, const std::string&)> log,
                                     std::function<bool()> closed)
    : log_(std::move(log)), closed_(std::move(closed)) {}

GUIWindowActivityState GUIWindowActivity::GetWindowActivityState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<uint64_t, GUIWindowActivityState> GUIWindowActivity::beginWindowActivity(bool visible) {
  GUIWindowActivityState state;
  uint64_t request = 0;
  {
    std::lock_guard lock(mu_);
    // Numbering starts at 1, so a record with request 0 has seen no request yet.
    request = ++request_;
    state_.Request = request;
    ++state_.Revision;
    // Hiding clears Visible at once, but showing leaves it as it was until the outcome is
    // accepted.
    if (visible) {
      state_.NativeStatus = "resuming";
    } else {
      state_.Visible = false;
      state_.NativeStatus = "suspending";
    }
    state = state_;
  }
  // Called after the lock is released, so a log callback that reads this object back does not
  // block on mu_.
  traceWindowActivity(state);
  return {request, state};
}

std::pair<GUIWindowActivityState, bool> GUIWindowActivity::completeWindowActivity(uint64_t request, bool visible,
                                                                                 const std::string& status) {
  // Asked before mu_ is taken, so the callback's own locking never nests inside it. An empty
  // callback counts as not closed.
  const bool closed = closed_ && closed_();
  GUIWindowActivityState state;
  {
    std::lock_guard lock(mu_);
    // A refused outcome returns the current record untouched, with no new revision and no log
    // line. After a hide (1) and a show (2), an outcome for 1 ends here.
    if (closed || request != request_) return {state_, false};
    state_.Visible = visible;
    // Visible follows the argument, whatever the status says. An unlisted status becomes the
    // failure for that direction: "stopped" on a show is stored as "visible-failed".
    state_.NativeStatus = oneOf(kRecordedStatuses, status) ? status : (visible ? "visible-failed" : "hidden-failed");
    ++state_.Revision;
    state = state_;
  }
  traceWindowActivity(state);
  return {state, true};
}

void GUIWindowActivity::traceWindowActivity(const GUIWindowActivityState& state) {
  log_("INFO", Sprintf("gui_window_activity revision=%d request=%d visible=%t native_status=%s pid=%d", state.Revision,
                       state.Request, state.Visible, state.NativeStatus, processID()));
}

void GUIWindowActivity::traceNativeWindowActivity(uint64_t request, const std::string& status) {
  // Unlisted text is logged as "invalid-status", so a caller's arbitrary string never reaches the
  // log line.
  log_("INFO", Sprintf("gui_webview_native request=%d status=%s pid=%d", request,
                       oneOf(kTracedStatuses, status) ? status : std::string("invalid-status"), processID()));
}

void GUIWindowActivity::ReportFrontendActivity(const GUIFrontendActivity& activity) {
  // A report with a counter above the limit is dropped whole and silently, though the JSON reader
  // accepts such a value.
  if (activity.StateReads > kPageIntegerLimit || activity.LogRenders > kPageIntegerLimit) return;
  log_("info", Sprintf("gui_frontend_activity active=%t state_reads=%d log_renders=%d", activity.Active,
                       activity.StateReads, activity.LogRenders));
}

std::string GUIWindowActivity::ConsumeWindowNavigation() {
  std::lock_guard lock(mu_);
  // Reading and clearing happen under one lock, so a target goes to a single caller; an empty
  // string means none is pending.
  return std::exchange(navigation_, std::string());
}

void GUIWindowActivity::setWindowNavigation(std::string target) {
  std::lock_guard lock(mu_);
  // Replaces a target that has not been consumed yet.
  navigation_ = std::move(target);
}

}  // namespace velora
