/*
 * Turns YAML or JSON bytes into an ordered JSON tree and, for the sectioned layout, derives a flat
 * mapping from it through a path table. Cheap checks come first: size, text encoding, then a
 * streaming pass over the parser's events that enforces the count and depth limits. Only then does
 * yaml-cpp build its nodes, which a converter walks recursively, checking keys, duplicates and the
 * same limits. JSON that yaml-cpp cannot read gets its escaped strings re-encoded and goes through
 * scan and load once more. The scanner and the converter keep running counts, so each document
 * needs a fresh one.
 */
#include "internal/configdocument/configdocument.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/configdocument/yaml_scalars.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"

namespace velora::configdocument {
namespace {

// Top-level keys whose presence marks the older sectioned layout.
constexpr std::array<std::string_view, 8> kSectionKeys = {"server",  "auth",          "network",     "logging",
                                                          "connection", "route_monitor", "performance", "security"};

// Top-level keys a sectioned document keeps as they are.
constexpr std::array<std::string_view, 7> kCopiedKeys = {"device_id", "account_id", "route_sync",        "gateway",
                                                         "lan_pair_visitor", "dns_proxy", "physical_interface"};

// One value to move: the dotted path is looked up in the sectioned document and the result is
// stored under the top-level key of the flat one.
struct FlatRow {
  std::string_view path;
  std::string_view key;
};
// A row overwrites what flatten() stored earlier under its key, so network.physical_interface wins
// over a copied top-level physical_interface. A row that yields no usable value leaves the earlier
// entry alone.
constexpr FlatRow kFlatRows[] = {
    {"server.host", "server_host"},
    {"server.port", "server_port"},
    {"auth.username", "username"},
    {"auth.password", "password"},
    {"network.mtu", "mtu"},
    {"network.manage_ipv6", "manage_ipv6"},
    {"network.enable_ipv6", "enable_ipv6"},
    {"network.physical_interface", "physical_interface"},
    {"network.dns.servers", "dns"},
    {"network.dns.override_server_dns", "override_server_dns"},
    {"network.routing.protect_local_network", "protect_local_network"},
    {"network.routing.protect_management_ssh", "protect_management_ssh"},
    {"network.routing.add_default_route", "set_default_route"},
    {"network.routing.route_metric", "route_metric"},
    {"network.routing.exclude_routes", "exclude_routes"},
    {"network.routing.exclude_routes_url", "exclude_routes_url"},
    {"logging.level", "log_level"},
    {"logging.file", "log_file"},
    {"language.locale", "language"},
    {"connection.daemon", "daemon"},
    {"connection.max_reconnect_tries", "max_reconnect_tries"},
    {"connection.reconnect_delay", "reconnect_delay"},
    {"route_monitor.enabled", "enable_route_monitor"},
    {"route_monitor.check_interval", "route_monitor_interval"},
    {"route_monitor.recovery_cooldown", "route_recovery_cooldown"},
    {"route_monitor.max_recovery_fail", "max_route_recovery_fail"},
    {"route_monitor.verify_after_recovery", "verify_after_recovery"},
    {"performance.stats_interval", "stats_interval"},
    {"security.verify_certificate", "verify_cert"},
};

// Flat keys for which a negative integer in a sectioned document is ignored.
constexpr std::array<std::string_view, 5> kNonNegativeKeys = {"mtu", "route_monitor_interval", "route_recovery_cooldown",
                                                              "max_route_recovery_fail", "stats_interval"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view item : list) {
    if (item == s) return true;
  }
  return false;
}

bool IsInteger(const Document& v) { return v.is_number_integer(); }  // signed or unsigned
// The unsigned test must come before the read: nlohmann reports unsigned numbers as integers too,
// and 18446744073709551615 read as int64_t would come out as -1.
bool IsNegativeInteger(const Document& v) { return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0; }
// Matches signed storage only, so a zero held as an unsigned number does not count here.
bool IsZeroOrLessInteger(const Document& v) {
  return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() <= 0;
}
bool IsEmptyList(const Document& v) { return v.is_array() && v.empty(); }
bool IsNonEmptyList(const Document& v) { return v.is_array() && !v.empty(); }

// Valid UTF-8; with `printable_only`, also only the characters a YAML stream may hold
// (tab, line breaks, printable text; a byte-order mark only at the start).
bool ValidText(std::string_view s, bool printable_only) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      if (printable_only && c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (printable_only && c == 0x7F) return false;
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused here, before the loop below would read
    // past the view.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF, for instance,
    // decode to 0x2F with length 2, but 0x2F fits in one byte, so the pair is invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // U+0085 is a line break in YAML and stays allowed among the otherwise refused C1 controls.
    if (printable_only && ((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF ||
                           (cp == 0xFEFF && i != 0))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Turns a yaml-cpp tree into a string-keyed JSON tree, enforcing the limits.
class Converter {
 public:
  // The root has depth 0, so a value at depth 32 passes and one at 33 fails. Keys are not counted,
  // only the node itself and the values and elements below it. An aliased node is walked again at
  // each use and counts each time. After a nullopt, error() holds the reason and the partial tree
  // is gone.
  std::optional<Document> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth || ++values_ > kMaxValues) return Fail(kErrComplexityLimit);
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return Document(nullptr);
      case YAML::NodeType::Scalar: {
        // Only the encoding is checked: an escape in a quoted scalar may yield a control character
        // that the raw bytes may not hold.
        if (!ValidText(node.Scalar(), false)) return Fail(kErrInvalidDocument);
        std::optional<Document> v = ResolveScalar(node.Scalar(), node.Tag());
        if (!v) return Fail(kErrInvalidDocument);
        return v;
      }
      case YAML::NodeType::Sequence: {
        Document list = Document::array();
        for (const YAML::Node& child : node) {
          std::optional<Document> v = Convert(child, depth + 1);
          if (!v) return std::nullopt;
          list.push_back(std::move(*v));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Document map = Document::object();
        std::unordered_set<std::string> seen;
        for (auto it = node.begin(); it != node.end(); ++it) {
          std::optional<std::string> key = KeyText(it->first);
          if (!key) return std::nullopt;
          // Duplicates are compared after the key text is resolved, so two spellings of the same
          // string collide. Without this check the later value would silently replace the earlier
          // one.
          if (!seen.insert(*key).second) return Fail(kErrInvalidDocument);
          std::optional<Document> v = Convert(it->second, depth + 1);
          if (!v) return std::nullopt;
          map[*key] = std::move(*v);
        }
        return map;
      }
      default:
        return Fail(kErrInvalidDocument);
    }
  }

  // Meaningful only after Convert returned nullopt.
  const Error& error() const { return error_; }

 private:
  std::optional<std::string> KeyText(const YAML::Node& key) {
    // Sequences and mappings are legal YAML keys but have no JSON counterpart.
    if (!key.IsScalar()) return FailKey();
    if (!ValidText(key.Scalar(), false)) return Fail(kErrInvalidDocument);
    std::optional<Document> v = ResolveScalar(key.Scalar(), key.Tag());
    // A key that resolves to a number, a boolean or null is refused rather than turned into text.
    if (!v || !v->is_string()) return FailKey();
    std::string text = v->get<std::string>();
    if (text.size() > kMaxKeyBytes) return FailKey();
    return text;
  }
  // Returns nullopt_t so that functions with different optional types can use it directly in a
  // return statement.
  std::nullopt_t FailKey() {
    error_ = kErrInvalidKey;
    return std::nullopt;
  }
  std::nullopt_t Fail(const Error& err) {
    error_ = err;
    return std::nullopt;
  }

  size_t values_ = 0;
  Error error_;
};

// Whether every number of the tree can be written as JSON.
bool Encodable(const Document& v) {
  // YAML can express infinity and NaN, JSON cannot; nlohmann would write them as null.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const Document& child : v) {
      if (!Encodable(child)) return false;
    }
  }
  return true;
}

// Re-encodes every JSON string literal that holds a backslash, so that only escapes
// YAML accepts remain (surrogate pairs become the character itself).
std::optional<std::string> RewriteEscapes(std::string_view bytes) {
  // Expects input already accepted as JSON, where a quote outside a literal can only open one.
  // Everything outside literals, and each literal without a backslash, is copied byte for byte.
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != '"') {
      out.push_back(bytes[i++]);
      continue;
    }
    size_t end = i + 1;
    bool has_backslash = false;
    while (end < bytes.size() && bytes[end] != '"') {
      if (bytes[end] == '\\') {
        has_backslash = true;
        // Steps over the escaped character, so the middle quote in "a\"b" does not end the
        // literal.
        ++end;
      }
      ++end;
    }
    // A backslash as the last byte moves end one past the size, hence the comparison with >=
    // rather than ==.
    if (end >= bytes.size()) return std::nullopt;
    std::string_view literal = bytes.substr(i, end - i + 1);
    if (has_backslash) {
      Document decoded = jsontext::ParseOrdered(literal, /*allow_exceptions=*/false);
      if (!decoded.is_string()) return std::nullopt;
      out += jsontext::Dump(Document(decoded.get<std::string>()));
    } else {
      out.append(literal);
    }
    i = end + 1;
  }
  return out;
}

// Streams the YAML events once and stops as soon as the value count or the depth passes
// its limit, so that an oversized document is refused before a tree is built for it
// (building the tree of a 2 MiB list takes seconds). Aliases count as often as they are
// used, like the tree walk that follows.
class LimitScan : public YAML::EventHandler {
 public:
  // Thrown to leave the parser at once. It does not derive from std::exception, so the handler for
  // read errors cannot swallow it.
  struct TooComplex {};

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    Frame node = Begin(0);
    if (!node.in_key) {
      auto it = anchors_.find(anchor);
      if (it == anchors_.end()) throw TooComplex{};  // refers to a node still open: a cycle
      // Begin already counted the alias as one value, and the recorded size includes the anchored
      // node itself, hence the minus one. An anchored list of three scalars has size 4, so each
      // alias to it adds 1 + 3.
      values_ += it->second.values - 1;
      // The anchored subtree hangs at the alias's own depth: with depth_below 1, an alias at depth
      // 32 would reach 33 and is refused.
      if (values_ > kMaxValues || node.depth + it->second.depth_below > kMaxDepth) throw TooComplex{};
      node.deepest = node.depth + it->second.depth_below;
    }
    End(node);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // Begin takes the top of the stack as the parent, so the new frame may be pushed only after it
    // returns.
    stack_.push_back(Begin(anchor));
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Frame frame = Begin(anchor);
    frame.is_map = true;
    frame.next_is_key = true;
    stack_.push_back(frame);
  }
  void OnMapEnd() override { Close(); }

 private:
  // State of one node. While it is open on the stack, next_is_key tells whether the next child of
  // a map is a key; deepest is the greatest depth seen so far in its subtree, and first_value the
  // count before the node was added.
  struct Frame {
    bool is_map = false;
    bool next_is_key = false;
    bool in_key = false;
    int depth = 0;
    int deepest = 0;
    size_t first_value = 0;
    YAML::anchor_t anchor = 0;
  };
  struct AnchorSize {
    size_t values;
    int depth_below;
  };

  // Must run exactly once per node, in document order, because it flips the parent map between key
  // and value. Nodes inside a key inherit in_key and are left out of the limits; Convert later
  // refuses keys that are not scalars.
  Frame Begin(YAML::anchor_t anchor) {
    Frame node;
    node.anchor = anchor;
    if (!stack_.empty()) {
      Frame& parent = stack_.back();
      bool is_key = parent.is_map && parent.next_is_key;
      if (parent.is_map) parent.next_is_key = !parent.next_is_key;
      node.in_key = parent.in_key || is_key;
      node.depth = parent.depth + 1;
    }
    node.deepest = node.depth;
    node.first_value = values_;
    if (!node.in_key && (node.depth > kMaxDepth || ++values_ > kMaxValues)) throw TooComplex{};
    return node;
  }
  void Leaf(YAML::anchor_t anchor) { End(Begin(anchor)); }
  void Close() {
    Frame node = stack_.back();
    // Popped before End, so that End passes the depth on to the parent and not to the node itself.
    stack_.pop_back();
    End(node);
  }
  // Records the size of an anchored node once it is complete. Until then its anchor is unknown to
  // OnAlias, which is how a cycle is noticed.
  void End(const Frame& node) {
    if (node.anchor != 0) {
      anchors_[node.anchor] = AnchorSize{values_ - node.first_value, node.deepest - node.depth};
    }
    if (!stack_.empty() && !node.in_key) stack_.back().deepest = std::max(stack_.back().deepest, node.deepest);
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, AnchorSize> anchors_;
  size_t values_ = 0;
};

// True when the first document passes the value and depth limits (or cannot be read,
// which the full reader reports).
bool WithinLimits(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  LimitScan scan;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(scan);
  } catch (const LimitScan::TooComplex&) {
    // Must stand before the std::exception handler, since DeepRecursion derives from it and would
    // otherwise pass as a mere read error.
    return false;
  } catch (const YAML::DeepRecursion&) {
    return false;
  } catch (const std::exception&) {
  }
  return true;
}

// The two failures are kept apart because only a read failure may lead to the escape rewrite,
// while excessive depth is reported as a complexity error.
enum class LoadOutcome { kOk, kReadFailure, kTooDeep };

LoadOutcome LoadYAML(std::string_view bytes, YAML::Node& root) {
  try {
    root = YAML::Load(std::string(bytes));
    return LoadOutcome::kOk;
  } catch (const YAML::DeepRecursion&) {
    return LoadOutcome::kTooDeep;
  } catch (const std::exception&) {
    return LoadOutcome::kReadFailure;
  }
}

// Drops empty strings, non-positive signed integers and empty lists, then mirrors each pair of
// upstream keys. An empty default_group is kept, so it stays distinct from a missing one.
void CleanDnsProxy(Document& section) {
  Document cleaned = Document::object();
  for (auto it = section.begin(); it != section.end(); ++it) {
    const Document& v = it.value();
    bool empty_string = v.is_string() && v.get<std::string>().empty() && it.key() != "default_group";
    if (empty_string || IsZeroOrLessInteger(v) || IsEmptyList(v)) continue;
    cleaned[it.key()] = v;
  }
  // Copies a non-empty list to its partner. If both are non-empty lists, both stay. The first wins
  // over any partner that is not a non-empty list, while the second is copied back only when the
  // first is absent or an empty list.
  auto pair = [&cleaned](const char* first, const char* second) {
    bool first_listed = cleaned.contains(first) && IsNonEmptyList(cleaned[first]);
    bool second_listed = cleaned.contains(second) && IsNonEmptyList(cleaned[second]);
    bool first_missing = !cleaned.contains(first) || IsEmptyList(cleaned[first]);
    if (first_listed && !second_listed) {
      cleaned[second] = cleaned[first];
    } else if (first_missing && second_listed) {
      cleaned[first] = cleaned[second];
    }
  };
  pair("local_upstreams", "cn_upstreams");
  pair("remote_upstreams", "global_upstreams");
  section = std::move(cleaned);
}

bool IsSectioned(const Document& doc) {
  for (std::string_view key : kSectionKeys) {
    if (doc.contains(key)) return true;
  }
  // A flat document holds language as a plain value, such as "en"; only a mapping, as in
  // language.locale, marks the sectioned layout.
  return doc.contains("language") && doc["language"].is_object();
}

}  // namespace

// Walks one mapping per step: "server.port" finds server, then port inside it. The pointer refers
// into doc and is valid only while doc lives unchanged. A null value is found and returned, so
// callers must test for it separately.
const Document* at(const Document& doc, std::string_view dotted_path) {
  const Document* cur = &doc;
  size_t start = 0;
  while (true) {
    size_t dot = dotted_path.find('.', start);
    std::string_view step = dotted_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

Document flatten(const Document& doc) {
  Document flat = Document::object();
  for (std::string_view key : kCopiedKeys) {
    if (auto it = doc.find(key); it != doc.end()) flat[std::string(key)] = *it;
  }
  // Defaults go in before the rows, so a usable value in the document overrides them and an
  // ignored one leaves them in place.
  flat["override_server_dns"] = false;
  flat["manage_ipv6"] = false;
  flat["protect_management_ssh"] = false;
  flat["daemon"] = false;
  flat["language"] = "en";
  bool default_route_set = false;
  for (const FlatRow& row : kFlatRows) {
    const Document* v = at(doc, row.path);
    if (v == nullptr || v->is_null()) continue;
    // A signed zero counts as not set, except for route_metric, where 0 is kept as a value.
    if (IsInteger(*v) && !v->is_number_unsigned() && v->get<int64_t>() == 0 && row.key != "route_metric") continue;
    // An mtu of -5 is ignored, but a max_reconnect_tries of -1 is carried over, as that key is not
    // in the list.
    if (IsNegativeInteger(*v) && Contains(kNonNegativeKeys, row.key)) continue;
    if ((v->is_string() && v->get<std::string>().empty()) || IsEmptyList(*v)) continue;
    flat[std::string(row.key)] = *v;
    if (row.key == "set_default_route") default_route_set = true;
  }
  // Without a usable add_default_route, one enabled feature of the three is enough to turn the
  // default route off. An explicit value wins, and with neither the key stays absent.
  if (!default_route_set) {
    for (std::string_view path : {"gateway.enabled", "route_sync.enabled", "lan_pair_visitor.enabled"}) {
      const Document* v = at(doc, path);
      if (v != nullptr && v->is_boolean() && v->get<bool>()) {
        flat["set_default_route"] = false;
        break;
      }
    }
  }
  if (auto it = flat.find("dns_proxy"); it != flat.end() && it->is_object()) CleanDnsProxy(*it);
  return flat;
}

Result<ParsedDocument> Parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDocumentBytes) return kErrSizeLimit;
  // Applies to the raw bytes, so it refuses unprintable characters even inside comments.
  if (!ValidText(bytes, true)) return kErrInvalidDocument;
  if (!WithinLimits(bytes)) return kErrComplexityLimit;
  YAML::Node root;
  LoadOutcome outcome = LoadYAML(bytes, root);
  // The rewrite is tried only for bytes that are valid JSON and hold a backslash; other read
  // failures are final.
  if (outcome == LoadOutcome::kReadFailure && bytes.find('\\') != std::string_view::npos &&
      Document::accept(bytes)) {
    std::optional<std::string> rewritten = RewriteEscapes(bytes);
    if (!rewritten) return kErrInvalidDocument;
    // The first scan accepts a document it cannot read to the end, so it may have stopped at the
    // bad escape. The rewritten text has to be scanned in full.
    if (!WithinLimits(*rewritten)) return kErrComplexityLimit;
    outcome = LoadYAML(*rewritten, root);
  }
  if (outcome == LoadOutcome::kTooDeep) return kErrComplexityLimit;
  if (outcome != LoadOutcome::kOk) return kErrInvalidDocument;

  Converter converter;
  std::optional<Document> doc = converter.Convert(root, 0);
  if (!doc) return converter.error();
  // A list, a lone scalar or an empty mapping at the top is not a configuration.
  if (!doc->is_object() || doc->empty()) return kErrInvalidDocument;
  ParsedDocument parsed;
  parsed.sectioned = IsSectioned(*doc);
  parsed.flat = parsed.sectioned ? flatten(*doc) : *doc;
  if (!Encodable(parsed.flat)) return kErrInvalidDocument;
  // Moved last, because the layout test and the flat tree above still read from doc.
  parsed.document = std::move(*doc);
  return parsed;
}

}  // namespace velora::configdocument
