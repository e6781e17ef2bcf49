// One libnftables context: commands in nftables' own syntax, output as JSON with
// handles. A table created with "flags owner" belongs to this context's netlink socket,
// so the kernel deletes it when the context is freed or the process dies.
//
// Linux only. Not thread-safe: one caller at a time (the guard lock). The context
// belongs to the network namespace of the thread that opened it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

struct nft_ctx;

namespace velora {

class NftContext {
 public:
  static Result<std::unique_ptr<NftContext>> Open();
  ~NftContext();
  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  // Runs the commands as one transaction; the JSON output, or "nftables: <message>".
  Result<std::string> Run(const std::string& commands);

  // Runs commands on table `family`/`name`: none when they fail because the table does
  // not exist. libnftables reports failures as text in the process's language only, so
  // absence is read from the table listing, never from the message.
  Result<std::optional<std::string>> RunOnTable(std::string_view family, std::string_view name,
                                                const std::string& commands);

 private:
  explicit NftContext(nft_ctx* ctx) : ctx_(ctx) {}
  nft_ctx* ctx_;
};

}  // namespace velora
