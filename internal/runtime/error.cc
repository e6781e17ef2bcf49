/*
 * Builds error chains from shared nodes that are not changed here once an Error holds them.
 * Success is the absence of a node, and copies of an Error share one node, whose address is its
 * identity.
 */
#include "internal/runtime/error.h"

namespace velora {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Success passes through, so a caller can wrap a result without testing it first.
  if (cause.ok()) return Error();
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCauses(std::move(text), {cause});
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  return Error(std::move(node));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> present;
  std::string text;
  for (const Error& e : errors) {
    if (e.ok()) continue;
    // The separator depends on errors already kept, so success, a, success, b gives "a" and "b" on
    // two lines with no blank one.
    if (!present.empty()) text += "\n";
    text += e.message();
    present.push_back(e);
  }
  if (present.empty()) return Error();
  return WithCauses(std::move(text), std::move(present));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& target) const {
  // Success matches only success; it is never found inside a failing chain.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const std::vector<Error>& Error::causes() const {
  // A shared empty list lets success return a reference too.
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

}  // namespace velora
