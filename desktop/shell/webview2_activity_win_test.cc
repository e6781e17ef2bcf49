// The web view's sleep and wake through WebView2's interfaces, against stand-ins of the
// controller and the web view that are bare COM tables: every slot the driver must not
// call answers E_NOTIMPL, so a method declared at a wrong position shows as a failure.
// (WebView2 itself does not run under Wine.)
#include "desktop/shell/webview2_activity_win.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velora {
namespace {

namespace wv = webview2;

// Has to exceed the highest slot filled below, 70; the spare slots catch calls beyond it.
constexpr int kSlots = 80;
// The published positions: IUnknown 0-2, then each method in declaration order.
constexpr int kControllerPutIsVisible = 4;
constexpr int kControllerGetCoreWebView2 = 25;
// Three IUnknown slots, 58 of ICoreWebView2 and 7 of ICoreWebView2_2 come first: 3 + 58 + 7 = 68.
// Were one declaration dropped from the header, the driver would call slot 67, get E_NOTIMPL and
// fail to suspend.
constexpr int kWebViewTrySuspend = 68;
constexpr int kWebViewResume = 69;
constexpr int kWebViewGetIsSuspended = 70;

HRESULT STDMETHODCALLTYPE NotImplemented(void*) { return E_NOTIMPL; }

// A COM object: its table first, then the state the slots work on.
struct FakeWebView {
  // Must stay the first member: a COM call reads the table pointer from the start of the object.
  void* const* table;
  // The one reference stands for the fixture's own, so a count of 1 at the end of a test means the
  // driver gave back what it took.
  ULONG refs = 1;
  bool offersVersion3 = true;
  HRESULT trySuspendResult = S_OK;
  bool suspended = false;
  // Makes Resume answer S_OK while the suspended flag stays set.
  bool staysSuspended = false;
  int resumes = 0;
  // The open suspension request, holding one reference that completeSuspension gives back.
  wv::TrySuspendCompletedHandler* pending = nullptr;
};

struct FakeController {
  void* const* table;
  ULONG refs = 1;
  FakeWebView* webview = nullptr;
  std::vector<BOOL> visibility;
};

template <class T>
ULONG STDMETHODCALLTYPE AddRefOf(T* self) {
  return ++self->refs;
}
template <class T>
ULONG STDMETHODCALLTYPE ReleaseOf(T* self) {
  // Deletes nothing, because the fakes are members of StandIns; only the count matters.
  return --self->refs;
}

HRESULT STDMETHODCALLTYPE WebViewQueryInterface(FakeWebView* self, REFIID iid, void** out) {
  *out = nullptr;
  // Other identifiers are refused too, so a wrong kCoreWebView2_3IID would look like an older
  // runtime.
  if (!IsEqualIID(iid, wv::kCoreWebView2_3IID) || !self->offersVersion3) return E_NOINTERFACE;
  *out = self;
  ++self->refs;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE WebViewTrySuspend(FakeWebView* self, wv::TrySuspendCompletedHandler* handler) {
  // A refused request takes no reference, so the driver's own Release destroys the handler.
  if (FAILED(self->trySuspendResult)) return self->trySuspendResult;
  handler->AddRef();
  self->pending = handler;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE WebViewResume(FakeWebView* self) {
  ++self->resumes;
  if (!self->staysSuspended) self->suspended = false;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE WebViewGetIsSuspended(FakeWebView* self, BOOL* out) {
  *out = self->suspended ? TRUE : FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ControllerPutIsVisible(FakeController* self, BOOL visible) {
  self->visibility.push_back(visible);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ControllerGetCoreWebView2(FakeController* self, void** out) {
  *out = self->webview;
  // An out-parameter hands over a reference, which the driver has to release after its query.
  if (self->webview) ++self->webview->refs;
  return S_OK;
}

std::vector<void*> tableOf(std::initializer_list<std::pair<int, void*>> slots) {
  // Fills the table with the failing stub first, then overwrites the listed slots; each index must
  // be below kSlots.
  std::vector<void*> table(kSlots, reinterpret_cast<void*>(&NotImplemented));
  for (const auto& [index, fn] : slots) table[index] = fn;
  return table;
}

// The stand-ins, the driver over them and the controller that numbers the requests.
class StandIns {
 public:
  StandIns() {
    webviewTable_ = tableOf({{0, reinterpret_cast<void*>(&WebViewQueryInterface)},
                             {1, reinterpret_cast<void*>(&AddRefOf<FakeWebView>)},
                             {2, reinterpret_cast<void*>(&ReleaseOf<FakeWebView>)},
                             {kWebViewTrySuspend, reinterpret_cast<void*>(&WebViewTrySuspend)},
                             {kWebViewResume, reinterpret_cast<void*>(&WebViewResume)},
                             {kWebViewGetIsSuspended, reinterpret_cast<void*>(&WebViewGetIsSuspended)}});
    controllerTable_ = tableOf({{1, reinterpret_cast<void*>(&AddRefOf<FakeController>)},
                                {2, reinterpret_cast<void*>(&ReleaseOf<FakeController>)},
                                {kControllerPutIsVisible, reinterpret_cast<void*>(&ControllerPutIsVisible)},
                                {kControllerGetCoreWebView2, reinterpret_cast<void*>(&ControllerGetCoreWebView2)}});
    // The fakes point into the vectors' storage, so the tables must not be resized after this.
    webview_.table = webviewTable_.data();
    controller_.table = controllerTable_.data();
    controller_.webview = &webview_;
    current_ = reinterpret_cast<wv::ICoreWebView2Controller*>(&controller_);
    // The driver gets the address of current_, which lets a test clear the controller later. The
    // last callback goes through `this` because activity_ is still empty until New returns, so it
    // must not run before then.
    activity_ = WebviewActivityController::New(NewWebView2ActivityDriver(
        nullptr, &current_, [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); },
        [this] { return activity_->Stopped(); }));
  }

  // Asks for a visibility; statuses_ collects what is reported.
  void set(bool visible) {
    activity_->SetVisible(visible, [this](const std::string& status) { statuses_.push_back(status); });
  }
  // WebView2 answers the open suspension request; the answer reaches the window's thread.
  void completeSuspension(HRESULT code, BOOL ok, bool nowSuspended) {
    // On failure this leaves only the helper, and the calling test goes on.
    ASSERT_NE(webview_.pending, nullptr);
    // Set before the queue runs, because the driver reads the flag inside the posted function and
    // not in Invoke.
    webview_.suspended = nowSuspended;
    webview_.pending->Invoke(code, ok);
    webview_.pending->Invoke(code, ok);  // a second answer changes nothing
    // Frees the handler with its hold on the web view, as the driver has already dropped its own
    // reference.
    webview_.pending->Release();
    webview_.pending = nullptr;
    while (!posted_.empty()) {
      // Taken off the queue before it runs, so a function that posts another leaves the queue
      // consistent and the loop picks the new one up.
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      fn();
    }
  }

  std::vector<void*> webviewTable_;
  std::vector<void*> controllerTable_;
  FakeWebView webview_{};
  FakeController controller_{};
  wv::ICoreWebView2Controller* current_ = nullptr;
  std::deque<std::function<void()>> posted_;
  std::shared_ptr<WebviewActivityController> activity_;
  std::vector<std::string> statuses_;
};

TEST(WebView2ActivityTest, HiddenPageIsSuspendedAndResumedWhenShown) {
  StandIns t;
  t.set(false);
  EXPECT_TRUE(t.statuses_.empty()) << "the status waits for WebView2's answer";
  t.completeSuspension(S_OK, TRUE, true);
  t.set(true);
  EXPECT_EQ(t.statuses_, (std::vector<std::string>{"suspended", "visible"}));
  EXPECT_EQ(t.controller_.visibility, (std::vector<BOOL>{FALSE, TRUE}));
  EXPECT_EQ(t.webview_.resumes, 1);
  EXPECT_FALSE(t.webview_.suspended);
  // One Suspend moves the count from 1 to 2 at get_CoreWebView2, to 3 at QueryInterface and to 2
  // once `core` is released; it returns to 1 when the handler and the posted function are gone.
  EXPECT_EQ(t.webview_.refs, 1u) << "every reference the driver took is released";
}

TEST(WebView2ActivityTest, OutcomesTable) {
  struct Case {
    const char* name;
    std::function<void(StandIns&)> run;
    std::vector<std::string> want;
  } const cases[] = {
      {"an older runtime without the interface",
       [](StandIns& t) {
         t.webview_.offersVersion3 = false;
         t.set(false);
         t.set(true);
       },
       {"hidden-unsupported", "visible-unsupported"}},
      {"WebView2 refuses the request",
       [](StandIns& t) {
         // The value is 0x8007139f, which FAILED accepts, so Suspend returns an error and no
         // answer is pending.
         t.webview_.trySuspendResult = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
         t.set(false);
       },
       {"hidden-failed"}},
      {"the page could not be suspended",
       [](StandIns& t) {
         t.set(false);
         // S_OK with FALSE is a completed request that did not succeed; both values must be good.
         t.completeSuspension(S_OK, FALSE, false);
       },
       {"hidden-failed"}},
      {"reported done but the page is not suspended",
       [](StandIns& t) {
         t.set(false);
         // The answer claims success but the flag reads false, so the driver passes false to
         // `done`.
         t.completeSuspension(S_OK, TRUE, false);
       },
       {"hidden-failed"}},
      {"the page stays suspended after Resume",
       [](StandIns& t) {
         t.set(false);
         t.completeSuspension(S_OK, TRUE, true);
         t.webview_.staysSuspended = true;
         t.set(true);
       },
       {"suspended", "visible-failed"}},
      {"shown again before WebView2 answered",
       [](StandIns& t) {
         t.set(false);
         // The fake is not suspended yet, so Resume's check passes and "visible" is reported; the
         // suspension then succeeds late, and the page must not be left asleep.
         t.set(true);
         t.completeSuspension(S_OK, TRUE, true);
       },
       {"visible", "stale-visible-restored"}},
      {"the window quits before WebView2 answered",
       [](StandIns& t) {
         t.set(false);
         // The posted function sees stopped() and answers false without asking the web view, and
         // the test expects a single status in all.
         t.activity_->Stop();
         t.completeSuspension(S_OK, TRUE, true);
       },
       {"stopped"}},
      {"no web view yet",
       [](StandIns& t) {
         // The driver reads null through &current_, so hiding and showing both fail with the "not
         // ready" error.
         t.current_ = nullptr;
         t.set(false);
         t.set(true);
       },
       {"hidden-failed", "visible-failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so flags and counts from one do not reach the next.
    StandIns t;
    c.run(t);
    EXPECT_EQ(t.statuses_, c.want);
    EXPECT_EQ(t.webview_.refs, 1u);
  }
}

}  // namespace
}  // namespace velora
