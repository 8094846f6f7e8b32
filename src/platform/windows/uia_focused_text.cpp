/*
 * Reads the text around the caret or selection in the focused control through UI Automation. A
 * session is filled in stages, each using the interface the one before stored: the automation
 * object, the focused element, its text pattern, then the first selected range, from which the
 * selected text and the text before it are read. The methods do not check for a skipped stage, so
 * each may be called only after the earlier ones returned true. Failures come back as false, an
 * empty optional or a null session.
 */
#ifdef _WIN32

#include "platform/windows/uia_focused_text.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

// Generated at build time from the UI Automation IDL (MinGW's own header holds only the ids).
#include "uiautomationclient.h"

#include <string>

#include "platform/text.hpp"

// The text pattern's three interfaces, which that IDL only names: declared here from their
// documented layouts (method order is the vtable; the methods this reader never calls keep their
// slots with the documented parameters).
enum FenloTextPatternRangeEndpoint { TextPatternRangeEndpoint_Start = 0, TextPatternRangeEndpoint_End = 1 };
enum FenloTextUnit { TextUnit_Character = 0 };

// The endpoint and unit parameters are plain int here, which has the same size as the enums in the
// real interface, so the calls match its binary layout.
struct IUIAutomationTextRange : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** cloned) = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange* range, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(int source, IUIAutomationTextRange* range, int target,
                                                     int* compared) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(int unit) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute(int attribute, VARIANT value, BOOL backward,
                                                  IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, BOOL backward, BOOL ignore_case,
                                             IUIAutomationTextRange** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attribute, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rectangles) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Move(int unit, int count, int* moved) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(int endpoint, int unit, int count, int* moved) = 0;
  // `source` names the endpoint of this range that moves; `target` names the endpoint of `range`
  // it moves to.
  virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(int source, IUIAutomationTextRange* range, int target) = 0;
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE ScrollIntoView(BOOL align_to_top) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChildren(IUIAutomationElementArray** children) = 0;
};
__CRT_UUID_DECL(IUIAutomationTextRange, 0xa543cc6a, 0xf4ae, 0x494b, 0x82, 0x39, 0xc8, 0x14, 0x48, 0x11, 0x87, 0xa8)

struct IUIAutomationTextRangeArray : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** element) = 0;
};
__CRT_UUID_DECL(IUIAutomationTextRangeArray, 0xce4ae76a, 0xe717, 0x4c98, 0x81, 0xea, 0x47, 0x37, 0x1d, 0x02, 0x8e,
                0xb6)

struct IUIAutomationTextPattern : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT point, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement* child, IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray** ranges) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int* supported) = 0;
};
// Ties the interface id to the type, so that __uuidof in open_text() asks for this interface.
__CRT_UUID_DECL(IUIAutomationTextPattern, 0x32eba289, 0x3583, 0x42c9, 0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a)

namespace fenlo::platform::windows {
namespace {

constexpr PATTERNID kTextPatternId = 10014;

// Owns one COM reference.
template <class T>
class Com {
 public:
  Com() = default;
  // A copy would release the same reference twice, so copying is ruled out.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For out parameters: the callee overwrites the pointer, so a reference still held is released
  // first. Calling focus_element() twice therefore does not leak the first element.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Reads the whole range, as -1 sets no length limit. An empty optional means the call failed; a
// null BSTR is a valid empty string and gives "". The length comes from SysStringLen, so a NUL
// inside the text does not cut it short.
std::optional<std::string> text_of(IUIAutomationTextRange* range) {
  BSTR text = nullptr;
  if (FAILED(range->GetText(-1, &text))) return std::nullopt;
  std::string out;
  if (text) {
    out = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
    SysFreeString(text);
  }
  return out;
}

// Create, use and destroy a session on one thread: the constructor joins that thread to a COM
// apartment, and the destructor undoes this on whichever thread it runs.
class Session final : public FocusedTextSession {
 public:
  Session() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE (already initialised here) must be balanced too; a thread in another apartment
    // (RPC_E_CHANGED_MODE) is used as it is and left alone.
    com_initialised_ = SUCCEEDED(hr);
  }
  ~Session() override {
    // Every interface goes before the apartment does.
    range_.reset();
    pattern_.reset();
    element_.reset();
    automation_.reset();
    // The members' own destructors run only after this body, too late to release anything, hence
    // the resets above; they then find null pointers and do nothing.
    if (com_initialised_) CoUninitialize();
  }

  bool create_automation() {
    if (FAILED(CoCreateInstance(__uuidof(CUIAutomation), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IUIAutomation),
                                automation_.put_void())) ||
        !automation_) {
      return false;
    }
    // The timeouts are optional: where IUIAutomation2 is not offered, or a setter fails, the
    // session goes on with the timeouts already in force.
    Com<IUIAutomation2> with_timeouts;
    if (SUCCEEDED(automation_->QueryInterface(__uuidof(IUIAutomation2), with_timeouts.put_void())) &&
        with_timeouts) {
      (void)with_timeouts->put_ConnectionTimeout(UiaFocusedText::kTimeoutMs);
      (void)with_timeouts->put_TransactionTimeout(UiaFocusedText::kTimeoutMs);
    }
    return true;
  }

  // Success with a null element also counts as failure, because the later stages dereference it.
  bool focus_element() override { return SUCCEEDED(automation_->GetFocusedElement(element_.put())) && element_; }

  // An empty optional means the property could not be read, which a caller must keep apart from a
  // plain false.
  std::optional<bool> is_password() override {
    BOOL password = FALSE;
    if (FAILED(element_->get_CurrentIsPassword(&password))) return std::nullopt;
    return password != FALSE;
  }

  // A control without the text pattern can answer with success and a null pointer, so both are
  // checked.
  bool open_text() override {
    return SUCCEEDED(element_->GetCurrentPatternAs(kTextPatternId, __uuidof(IUIAutomationTextPattern),
                                                   pattern_.put_void())) &&
           pattern_;
  }

  // Only the first range is kept when several are selected. A bare caret is normally reported as
  // one range of zero length, so this can return true while range_text() gives "".
  bool take_selection_range() override {
    Com<IUIAutomationTextRangeArray> ranges;
    if (FAILED(pattern_->GetSelection(ranges.put())) || !ranges) return false;
    int length = 0;
    if (FAILED(ranges->get_Length(&length)) || length <= 0) return false;
    return SUCCEEDED(ranges->GetElement(0, range_.put())) && range_;
  }

  std::optional<std::string> range_text() override { return text_of(range_.get()); }

  // Gives up to `max_chars` characters that end where the selection starts, leaving out the
  // selection itself. With a selection from 40 to 45 and a limit of 10, the copy goes from 40..45
  // to 40..40 and then to 30..40. The limit must fit in an int.
  std::optional<std::string> text_before_range(std::size_t max_chars) override {
    Com<IUIAutomationTextRange> before;
    // Works on a copy, so range_ still marks the selection for later calls.
    if (FAILED(range_->Clone(before.put())) || !before) return std::nullopt;
    if (FAILED(before->MoveEndpointByRange(TextPatternRangeEndpoint_End, range_.get(), TextPatternRangeEndpoint_Start))) {
      return std::nullopt;
    }
    int moved = 0;
    // Near the start of the text the endpoint moves less than asked and the call still succeeds:
    // from position 4 with a limit of 10 it stops at 0. That is why `moved` is not checked.
    if (FAILED(before->MoveEndpointByUnit(TextPatternRangeEndpoint_Start, TextUnit_Character,
                                          -static_cast<int>(max_chars), &moved))) {
      return std::nullopt;
    }
    return text_of(before.get());
  }

 private:
  bool com_initialised_ = false;
  Com<IUIAutomation> automation_;
  Com<IUIAutomationElement> element_;
  Com<IUIAutomationTextPattern> pattern_;
  Com<IUIAutomationTextRange> range_;
};

}  // namespace

std::unique_ptr<FocusedTextSession> UiaFocusedText::open() {
  auto session = std::make_unique<Session>();
  // Dropping the session here also runs its destructor, which balances the COM initialisation.
  if (!session->create_automation()) return nullptr;
  return session;
}

}  // namespace fenlo::platform::windows

#endif
