// The desktop window's activity record: every show or hide request gets a number, only
// the outcome of the latest request is accepted, and each step is written to the
// controller's log. The record is offered to the page (`GetWindowActivityState`, the
// "gui:visibility" event) together with the page's own activity reports and a pending
// navigation target.
//
// Thread-safe: begin runs on the thread that asks for the change, completion on the
// window's thread, the page's calls on worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "desktop/gui/gui_profile.h"

namespace velora {

struct GUIWindowActivityState {
  bool Visible = true;                  // "visible"
  uint64_t Revision = 0;                // "revision"
  uint64_t Request = 0;                 // "request"
  std::string NativeStatus = "visible"; // "nativeStatus"
};

struct GUIFrontendActivity {
  bool Active = false;      // "active"
  uint64_t StateReads = 0;  // "stateReads"
  uint64_t LogRenders = 0;  // "logRenders"
};

GUIJson GUIWindowActivityStateToJSON(const GUIWindowActivityState& state);
// Missing keys read as zero values; counters that are not whole non-negative numbers
// are an error.
Result<GUIFrontendActivity> GUIFrontendActivityFromJSON(const GUIJson& doc);

class GUIWindowActivity {
 public:
  // `log` writes one controller log line (level, message); `closed` tells whether the
  // controller has closed (no outcome is accepted after that).
  GUIWindowActivity(std::function<void(const std::string& level, const std::string& message)> log,
                    std::function<bool()> closed);

  GUIWindowActivityState GetWindowActivityState() const;
  // Returns the new request number and the record.
  std::pair<uint64_t, GUIWindowActivityState> beginWindowActivity(bool visible);
  // Returns the record and whether the outcome was accepted.
  std::pair<GUIWindowActivityState, bool> completeWindowActivity(uint64_t request, bool visible,
                                                                 const std::string& status);
  void traceNativeWindowActivity(uint64_t request, const std::string& status);

  void ReportFrontendActivity(const GUIFrontendActivity& activity);
  std::string ConsumeWindowNavigation();
  void setWindowNavigation(std::string target);

 private:
  void traceWindowActivity(const GUIWindowActivityState& state);

  const std::function<void(const std::string&, const std::string&)> log_;
  const std::function<bool()> closed_;
  mutable std::mutex mu_;
  GUIWindowActivityState state_;
  uint64_t request_ = 0;
  std::string navigation_;
};

}  // namespace velora
