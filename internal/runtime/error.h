// Error values that carry their cause.
//
// An Error is a cheap, copyable value: empty means success. Each layer puts its own
// context in front of the cause's text ("dial server: connection refused"), and the
// cause stays reachable, so a caller can ask whether a given sentinel error sits
// anywhere in the chain (Is) or fetch a typed payload (As). Sentinels are defined once,
// e.g. `inline const Error kErrClosing = Error::New("connection is closing");`, and
// compared by identity, never by text.
//
// Portable: used by Windows files too, so it depends on the standard library only.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora {

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);
  // "context: cause"; returns success when cause is success.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose text is `text` and whose causes are `causes` (used by the %w formatter).
  static Error WithCauses(std::string text, std::vector<Error> causes);
  // All non-empty errors joined one per line; success when none is an error.
  static Error Join(const std::vector<Error>& errors);
  // A new error that carries a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, std::vector<Error> causes = {}) {
    Error e = WithCauses(std::move(text), std::move(causes));
    std::const_pointer_cast<Node>(e.node_)->payload = std::move(payload);
    return e;
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when this is an error

  // The full text; "" for success.
  const std::string& message() const;
  // Whether `target` (by identity) is this error or any error in its cause chain.
  bool Is(const Error& target) const;
  // The first payload of type T in the chain (depth first), or nullptr.
  template <class T>
  const T* As() const {
    if (!node_) return nullptr;
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const Error& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }
  // Direct causes (empty for a leaf).
  const std::vector<Error>& causes() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace velora
