/*
 * Turns nft's JSON text into an NftTable in one pass over the "nftables" array. Both public
 * readers run ParseListing, which bounds the input, skips objects of other tables and files the
 * rest by kind. They differ in one flag: a table listing has to supply the table object before its
 * chains and rules, while a chain listing starts from a table made out of the arguments. A broken
 * structure is an error, but a scalar field that is absent or of the wrong type reads as empty or
 * zero.
 */
#include "desktop/network/ipv6guard/nft_table_json.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

using json = nlohmann::json;

Error Bad(const std::string& why) { return Error::New("nft listing: " + why); }

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A negative or fractional number is not unsigned to the JSON library, so it reads as 0 and not as
// a wrapped value.
uint64_t Unsigned(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Accepts both integer kinds of the library, so a chain priority of 0 and one of -100 are both
// read.
int64_t Signed(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// For chains, rules and the like, which name their table under "table"; a table object has its own
// name under "name" and is matched separately.
bool Ours(const json& object, std::string_view family, std::string_view name) {
  return Text(object, "family") == family && Text(object, "table") == name;
}

}  // namespace

namespace {

// With `chain_listing` the table is taken as given (nft prints no table object there).
Result<std::optional<NftTable>> ParseListing(std::string_view text, std::string_view family, std::string_view name,
                                             bool chain_listing) {
  if (text.size() > kNftListingLimit) return Bad("too large");
  bool too_deep = false;
  json doc = jsontext::Parse(
      text,
      [&too_deep](int depth, json::parse_event_t, json&) {
        // The flag outlives the callback because a refused value is merely dropped from the
        // document. It is tested first below, so that deep nesting is not reported as "not a JSON
        // object".
        if (depth > kNftListingMaxDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep) return Bad("nested too deeply");
  if (doc.is_discarded() || !doc.is_object()) return Bad("not a JSON object");
  auto list = doc.find("nftables");
  if (list == doc.end() || !list->is_array()) return Bad("no nftables list");
  if (list->size() > kNftListingMaxObjects) return Bad("too many objects");

  std::optional<NftTable> table;
  if (chain_listing) {
    // With the table present before the loop, chains need no table object ahead of them, and a
    // matching table object is refused.
    table.emplace();
    table->family = family;
    table->name = name;
  }
  for (const json& entry : *list) {
    if (!entry.is_object() || entry.size() != 1) return Bad("malformed entry");
    const std::string& kind = entry.begin().key();
    const json& object = entry.begin().value();
    if (!object.is_object()) {
      if (kind == "metainfo") continue;
      return Bad("malformed " + kind);
    }
    if (kind == "metainfo") continue;
    if (kind == "table") {
      if (Text(object, "family") != family || Text(object, "name") != name) continue;
      if (table) return Bad(chain_listing ? "table in a chain listing" : "table listed twice");
      table.emplace();
      table->family = family;
      table->name = name;
      table->handle = Unsigned(object, "handle");
      if (auto flags = object.find("flags"); flags != object.end()) {
        if (flags->is_string()) {
          table->flags.push_back(flags->get<std::string>());
        } else if (flags->is_array()) {
          for (const json& flag : *flags) {
            if (!flag.is_string()) return Bad("malformed table flags");
            table->flags.push_back(flag.get<std::string>());
          }
        } else {
          return Bad("malformed table flags");
        }
      }
      continue;
    }
    // Comes before the order check, so another table's chain may precede ours without an error.
    if (!Ours(object, family, name)) continue;
    if (!table) return Bad(kind + " before its table");
    if (kind == "chain") {
      table->chains.push_back(NftChain{Text(object, "name"), Text(object, "type"), Text(object, "hook"),
                                       Text(object, "policy"), Signed(object, "prio"), Unsigned(object, "handle")});
    } else if (kind == "rule") {
      auto expr = object.find("expr");
      if (expr == object.end() || !expr->is_array()) return Bad("rule without expressions");
      table->rules.push_back(
          NftRule{Text(object, "chain"), Unsigned(object, "handle"), Text(object, "comment"), jsontext::Dump(*expr)});
    } else {
      // Counted, not kept: an added set or map still makes two tables compare unequal.
      ++table->other_objects;
    }
  }
  return table;
}

}  // namespace

Result<std::optional<NftTable>> parseNftTableListing(std::string_view text, std::string_view family,
                                                     std::string_view name) {
  return ParseListing(text, family, name, false);
}

Result<NftTable> parseNftChainListing(std::string_view text, std::string_view family, std::string_view name) {
  auto table = ParseListing(text, family, name, true);
  if (!table.ok()) return table.error();
  // The outer dereference opens the Result, the inner one the optional, which a chain listing
  // fills before its loop and does not clear.
  return std::move(**table);
}

}  // namespace velora
