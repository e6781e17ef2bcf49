// Reader of nftables' JSON listing of one table ("list table <family> <name>" with JSON
// output and handles), as the IPv6 guards read their tables back.
//
// The listing is outside input (another program may have changed the table): the reader
// bounds its size, nesting and number of objects, and keeps each rule's expression only
// as compact JSON text for comparison. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kNftListingLimit = 1u << 20;  // bytes
inline constexpr size_t kNftListingMaxObjects = 4096;
inline constexpr int kNftListingMaxDepth = 32;

struct NftChain {
  std::string name, type, hook, policy;
  int64_t prio = 0;
  uint64_t handle = 0;
  friend bool operator==(const NftChain&, const NftChain&) = default;
};

struct NftRule {
  std::string chain;
  uint64_t handle = 0;
  std::string comment;
  std::string expr;  // the expression list as compact JSON
  friend bool operator==(const NftRule&, const NftRule&) = default;
};

struct NftTable {
  std::string family, name;
  uint64_t handle = 0;
  std::vector<std::string> flags;
  std::vector<NftChain> chains;
  std::vector<NftRule> rules;
  size_t other_objects = 0;  // sets, maps, elements, stateful objects of the table
  friend bool operator==(const NftTable&, const NftTable&) = default;
};

// The table `family`/`name` of a listing, none when the listing does not hold it.
// "nft listing: <why>" for a listing that is not what nftables prints.
Result<std::optional<NftTable>> parseNftTableListing(std::string_view json, std::string_view family,
                                                     std::string_view name);

// The chains and rules of table `family`/`name` in a chain listing ("list chain ..."),
// which carries no table object; the table's own fields stay empty.
Result<NftTable> parseNftChainListing(std::string_view json, std::string_view family, std::string_view name);

}  // namespace velora
